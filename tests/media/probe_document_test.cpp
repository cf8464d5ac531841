// What probe_video makes of ffprobe's JSON, fed canned documents: the edge
// cases real clips cannot easily produce.
#include <gtest/gtest.h>

#include <cmath>

#include "media/probe.h"
#include "support/test_support.h"

namespace zarvel {
namespace {

// The table fixes parse_fraction's outcomes: the text must be read whole, with no spaces around
// it. A text without a slash is a plain number, so "25" gives 25 and "2e1" gives 20. With a slash,
// numerator and denominator are both decimal numbers, so "1.5/2" gives 0.75. The denominator must
// be positive, but the numerator's sign is left alone, which is why "-30/1" yields -30.
TEST(ParseFraction, ReadsFractionsAndPlainNumbers) {
  struct Case {
    std::string_view text;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"30000/1001", 30000.0 / 1001.0},
      {"25", 25},
      {"60/1", 60},
      {"0/0", std::nullopt},  // the denominator must be above 0
      {"25/0", std::nullopt},
      {"25/-1", std::nullopt},
      {"-30/1", -30},  // the caller refuses it
      {"1.5/2", 0.75},
      {" 25/1", std::nullopt},  // no white space
      {"25/1 ", std::nullopt},
      {"25/1/1", std::nullopt},  // split at the first "/"
      {"/1", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"2e1", 20},
  };
  // The optionals compare by exact double equality, so each expected value is written as the same
  // division that parse_fraction performs, for example 30000.0 / 1001.0.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_fraction(c.text), c.expected) << c.text;
  }
  // The denominator 1e-320 is a subnormal above zero, so it passes the sign check, and 1 divided
  // by it exceeds the largest double: the result is infinity, not nullopt.
  EXPECT_TRUE(std::isinf(*parse_fraction("1/1e-320")));  // overflow is the caller's to refuse
}

// Traced cases: 1920x1200 has short side 1200, scaled by 1080/1200 = 0.9, giving 1728x1080. For
// 1901x1083, 1901*1080/1083 = 1895.73 becomes 1896. An odd side that is not scaled drops to the
// even number below (1919 gives 1918, 853 gives 852), but a side of 1 becomes 2. A zero side gives
// 1920x1080. For 4294967295x1, the width evens to 4294967294 without wrapping.
TEST(ExportSize, ShortSideAtMost1080BothEvenNeverEnlarged) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  const Case cases[] = {
      {3840, 2160, 1920, 1080},
      {1920, 1081, 1918, 1080},
      {1919, 1079, 1918, 1078},
      {853, 480, 852, 480},
      {4096, 2160, 2048, 1080},
      {1920, 1200, 1728, 1080},
      {1280, 720, 1280, 720},
      {1, 1, 2, 2},
      {1081, 1921, 1080, 1918},
      {1901, 1083, 1896, 1080},  // 1895.73 rounds up, not down
      {1080, 1920, 1080, 1920},
      {2160, 3840, 1080, 1920},
      {0, 720, 1920, 1080},
      {1280, 0, 1920, 1080},
      {3, 1, 2, 2},
      {4294967295u, 1, 4294967294u, 2},
  };
  // Each failure prints the input size as WxH, so a failing row can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(export_size(c.w, c.h), (FrameSize{c.out_w, c.out_h})) << c.w << "x" << c.h;
  }
}

// The same defaults (1920x1080, 30 fps, duration 0, no audio, no HDR) must come out whether the
// document is null, an empty object, a top-level array, "streams" given as an object, or stream
// entries that are not objects or are empty.
TEST(ReadProbeFacts, DefaultsWhenTheDocumentSaysNothing) {
  for (const char* text : {"null", "{}", R"({"streams":{}})", R"({"streams":[1,"x",{}]})", "[]"}) {
    ProbeFacts facts = read_probe_facts(Json::parse(text));
    EXPECT_EQ(facts.width, 1920u) << text;
    EXPECT_EQ(facts.height, 1080u) << text;
    EXPECT_EQ(facts.fps, 30) << text;
    EXPECT_EQ(facts.duration_sec, 0) << text;
    EXPECT_FALSE(facts.has_audio) << text;
    EXPECT_FALSE(facts.is_hdr) << text;
  }
}

// Streams are read in order, and each video stream overwrites only the fields it carries validly.
// A negative or non-integer size keeps the earlier value. The rate comes from avg_frame_rate, then
// r_frame_rate, then the default 30. A rate that is not a string, not positive, or refused by
// parse_fraction is skipped, so "-30/1" falls through to 30.
TEST(ReadProbeFacts, StreamsDecideSizeRateRotationAudioAndHdr) {
  struct Case {
    const char* name;
    const char* streams;  // the "streams" array
    std::uint32_t width, height;
    double fps;
    bool audio = false;
    bool hdr = false;
  };
  // Rotation: a non-zero "rotate" tag wins. A tag of 0 or no tag defers to the last integer
  // "rotation" in side_data_list. ±90 and ±270 swap width and height, while 180 does not. A stream
  // without tags keeps the earlier rotation, and unparsable, empty or over-64-bit tag text resets
  // it to 0. Only a stream whose codec_type is exactly "audio" sets has_audio, and its width,
  // height and transfer are ignored. Only lower-case "smpte2084" or "arib-std-b67" on a video
  // stream sets is_hdr, which later streams cannot clear.
  const Case cases[] = {
      {"plain", R"([{"codec_type":"video","width":1280,"height":720,"avg_frame_rate":"60/1"}])",
       1280, 720, 60},
      {"avg 0/0 falls back to r_frame_rate",
       R"([{"codec_type":"video","width":640,"height":480,"avg_frame_rate":"0/0","r_frame_rate":"30000/1001"}])",
       640, 480, 30000.0 / 1001.0},
      {"25 without a slash", R"([{"codec_type":"video","avg_frame_rate":"25"}])", 1920, 1080, 25},
      {"25/0 and -30/1 refused",
       R"([{"codec_type":"video","avg_frame_rate":"25/0","r_frame_rate":"-30/1"}])", 1920, 1080,
       30},
      {"rate not a string", R"([{"codec_type":"video","avg_frame_rate":60,"r_frame_rate":"50/1"}])",
       1920, 1080, 50},
      {"negative or fractional size", R"([{"codec_type":"video","width":-640,"height":480.0}])",
       1920, 1080, 30},
      {"rotate tag 90",
       R"([{"codec_type":"video","width":1920,"height":1080,"tags":{"rotate":"90"}}])", 1080, 1920,
       30},
      {"side data -90",
       R"([{"codec_type":"video","width":1920,"height":1080,"side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}]}])",
       1080, 1920, 30},
      {"rotate tag 180 swaps nothing",
       R"([{"codec_type":"video","width":1920,"height":1080,"tags":{"rotate":"180"}}])", 1920, 1080,
       30},
      {"rotate 270 and -270, signed text",
       R"([{"codec_type":"video","width":100,"height":50,"tags":{"rotate":"+270"}}])", 50, 100, 30},
      {"last side data rotation that is an integer",
       R"([{"codec_type":"video","width":100,"height":50,"side_data_list":[{"rotation":90},{"rotation":180},{"rotation":"90"},{"x":1}]}])",
       100, 50, 30},
      {"rotate tag wins over side data",
       R"([{"codec_type":"video","width":100,"height":50,"tags":{"rotate":"180"},"side_data_list":[{"rotation":90}]}])",
       100, 50, 30},
      {"rotate tag 0 lets side data speak",
       R"([{"codec_type":"video","width":100,"height":50,"tags":{"rotate":"0"},"side_data_list":[{"rotation":-270}]}])",
       50, 100, 30},
      {"second stream's size and rate win",
       R"([{"codec_type":"video","width":640,"height":480,"avg_frame_rate":"25/1"},{"codec_type":"video","width":1280,"height":720,"avg_frame_rate":"50/1"}])",
       1280, 720, 50},
      {"second stream without width",
       R"([{"codec_type":"video","width":640,"height":480},{"codec_type":"video","height":720}])",
       1920, 720, 30},
      {"rotation carries over to a stream without tags",
       R"([{"codec_type":"video","tags":{"rotate":"90"}},{"codec_type":"video","width":100,"height":50}])",
       50, 100, 30},
      {"rotate abc resets the rotation",
       R"([{"codec_type":"video","tags":{"rotate":"90"}},{"codec_type":"video","width":100,"height":50,"tags":{"rotate":"abc"}}])",
       100, 50, 30},
      {"empty rotate and one beyond 64 bits are 0",
       R"([{"codec_type":"video","width":100,"height":50,"tags":{"rotate":"99999999999999999999"}},{"codec_type":"video","width":100,"height":50,"tags":{"rotate":""}}])",
       100, 50, 30},
      {"audio stream anywhere",
       R"([{"codec_type":"audio","width":1,"height":1},{"codec_type":"video","width":320,"height":240}])",
       320, 240, 30, true},
      {"data and subtitle streams are skipped",
       R"([{"codec_type":"data","width":1,"height":1},{"codec_type":"subtitle"},{"codec_type":"Audio"}])",
       1920, 1080, 30},
      {"PQ", R"([{"codec_type":"video","color_transfer":"smpte2084"}])", 1920, 1080, 30, false,
       true},
      {"HLG stays set across streams",
       R"([{"codec_type":"video","color_transfer":"arib-std-b67"},{"codec_type":"video","color_transfer":"bt709"}])",
       1920, 1080, 30, false, true},
      {"upper-case transfer is not HDR", R"([{"codec_type":"video","color_transfer":"SMPTE2084"}])",
       1920, 1080, 30},
      {"HDR transfer on an audio stream",
       R"([{"codec_type":"audio","color_transfer":"smpte2084"}])", 1920, 1080, 30, true},
  };
  for (const auto& c : cases) {
    // Each array is wrapped as {"streams": ...} with no "format" object, so only the stream walk
    // is exercised and the duration stays 0.
    ProbeFacts facts =
        read_probe_facts(Json::parse(std::string(R"({"streams":)") + c.streams + "}"));
    EXPECT_EQ(facts.width, c.width) << c.name;
    EXPECT_EQ(facts.height, c.height) << c.name;
    // The approximate comparison tolerates the last-bit error of rates such as 30000/1001.
    EXPECT_DOUBLE_EQ(facts.fps, c.fps) << c.name;
    EXPECT_EQ(facts.has_audio, c.audio) << c.name;
    EXPECT_EQ(facts.is_hdr, c.hdr) << c.name;
  }
}

TEST(ReadProbeFacts, DurationOnlyFromADecimalText) {
  struct Case {
    const char* format;
    double seconds;
  };
  const Case cases[] = {
      {R"({"duration":"12.345000"})", 12.345},
      {R"({"duration":"N/A"})", 0},
      {R"({"duration":12.5})", 0},
      {R"({"duration":" 1.5"})", 0},
      {R"({"duration":"inf"})", 0},
      {R"({"duration":"3"})", 3},
      {R"("1.5")", 0},
  };
  for (const auto& c : cases) {
    auto doc = Json::parse(std::string(R"({"format":)") + c.format + "}");
    // This is an exact comparison, so "12.345000" must parse to the same double as the literal
    // 12.345.
    EXPECT_EQ(read_probe_facts(doc).duration_sec, c.seconds) << c.format;
  }
}

// Trace: 3840x2160 with rotate -90 becomes a display size of 2160x3840. Its short side, 2160,
// scales to 1080, giving 1080x1920. The rate 120000/1001 is about 119.88, which gives slow_out_fps
// 60. The Zarvel comment in format.tags marks the clip already slow with source "zarvel". The HLG
// transfer sets is_hdr, and the separate audio stream sets has_audio.
TEST(ItemFromProbe, AssemblesTheItemFromDocumentPathAndCaller) {
  Json doc = Json::parse(R"({
    "streams":[{"codec_type":"video","width":3840,"height":2160,"avg_frame_rate":"120000/1001",
                "color_transfer":"arib-std-b67","tags":{"rotate":"-90"}},
               {"codec_type":"audio"}],
    "format":{"duration":"2.002000","tags":{"comment":"Zarvel slow-motion 50%"}}})");
  // Byte 0xFF is not valid UTF-8, so item.path must carry U+FFFD in its place. id, size and stream
  // URL pass through from the caller unchanged.
  VideoItem item = item_from_probe(doc,
                                   "/clips/\xFF"
                                   "a/clip.mov",
                                   1234, "v0007", "http://127.0.0.1:5000/video/v0007");
  EXPECT_EQ(item.id, "v0007");
  EXPECT_EQ(item.path,
            "/clips/\xEF\xBF\xBD"
            "a/clip.mov");
  EXPECT_EQ(item.file_name, "clip.mov");
  EXPECT_EQ(item.size_bytes, 1234u);
  EXPECT_EQ(item.width, 2160u);
  EXPECT_EQ(item.height, 3840u);
  EXPECT_EQ(item.out_width, 1080u);
  EXPECT_EQ(item.out_height, 1920u);
  EXPECT_DOUBLE_EQ(item.duration_sec, 2.002);
  EXPECT_DOUBLE_EQ(item.fps, 120000.0 / 1001.0);
  EXPECT_TRUE(item.has_audio);
  EXPECT_TRUE(item.is_hdr);
  EXPECT_EQ(item.stream_url, "http://127.0.0.1:5000/video/v0007");
  EXPECT_EQ(item.slow_status, SlowStatus::kAlreadySlow);
  EXPECT_TRUE(item.already_slow);
  EXPECT_EQ(item.slow_source, "zarvel");
  EXPECT_EQ(item.slow_note, "já exportado com slow pelo Zarvel");
  EXPECT_EQ(item.slow_out_fps, 60u);
}

// The name is the last component when that is valid UTF-8 and not "." or "..". A trailing "/" or
// "/." gives the folder's name. "..", an invalid byte, "/" and "" fall back to "video.mp4". "..."
// and accented names are ordinary names, with case kept.
TEST(ItemFromProbe, FileNameFallsBackWhenThereIsNoUsableLastComponent) {
  struct Case {
    std::string path;
    const char* name;
  };
  const Case cases[] = {
      {"/clips/..", "video.mp4"},
      {"/clips/\xFF.mp4", "video.mp4"},
      {"/", "video.mp4"},
      {"", "video.mp4"},
      {"clip.mp4", "clip.mp4"},
      {"/clips/a/", "a"},
      {"/clips/a/.", "a"},
      {"/clips/...", "..."},
      {"/clips/Corrida açaí.MOV", "Corrida açaí.MOV"},
  };
  for (const auto& c : cases) {
    // An empty Json gives a document that says nothing, so only the path decides file_name here.
    EXPECT_EQ(item_from_probe(Json(), c.path, 0, "v0001", "").file_name, c.name) << c.path;
  }
}

// With nothing read, the 1920x1080 default already fits the 1080 limit, so the export size equals
// it. The default 30 fps gives kLowFps and slow_out_fps 30.
TEST(ItemFromProbe, NoUsableStreamsGiveTheDefaults) {
  VideoItem item = item_from_probe(Json(), "/nonexistent/x.mp4", 0, "v0001", "u");
  EXPECT_EQ(item.width, 1920u);
  EXPECT_EQ(item.height, 1080u);
  EXPECT_EQ(item.out_width, 1920u);
  EXPECT_EQ(item.out_height, 1080u);
  EXPECT_EQ(item.fps, 30);
  EXPECT_EQ(item.duration_sec, 0);
  EXPECT_FALSE(item.has_audio);
  EXPECT_FALSE(item.is_hdr);
  EXPECT_EQ(item.slow_status, SlowStatus::kLowFps);
  EXPECT_EQ(item.slow_out_fps, 30u);
}

}  // namespace
}  // namespace zarvel
