// The chains run through the real ffmpeg: every look, the neutral chain and
// one chain with every optional element must be accepted and give the
// planned frame rate and size.
#include <gtest/gtest.h>

#include <sstream>

#include "common/process.h"
#include "filters/blend.h"
#include "filters/filter_chain.h"
#include "filters/presets.h"
#include "media/tools.h"
#include "support/test_support.h"

namespace zarvel {
namespace {

using testing::ClipSpec;
using testing::TempDir;

// What ffmpeg's frame-checksum muxer reports of the filtered stream.
struct FilteredStream {
  // Taken from the text after "#tb 0: " in ffmpeg's header; the dimensions line is read the same
  // way.
  std::string time_base;   // "1/30"
  std::string dimensions;  // "320x240"
  int frames = 0;
};

// Runs ffmpeg with the framecrc muxer writing to stdout, then parses its header lines and counts
// its data lines. If ffmpeg cannot start, the test records a failure and gets an empty struct
// back, so the checks that follow fail instead of crashing.
FilteredStream run_chain(const std::filesystem::path& clip, const std::string& vf) {
  auto run = run_collect(find_binary("ffmpeg"), {"-hide_banner", "-v", "error", "-i", clip.string(),
                                                 "-vf", vf, "-f", "framecrc", "-"});
  FilteredStream out;
  if (!run) {
    ADD_FAILURE() << "ffmpeg did not start: " << run.error();
    return out;
  }
  EXPECT_TRUE(run->status.success()) << vf << "\n" << run->err;
  std::istringstream lines(run->out);
  std::string line;
  while (std::getline(lines, line)) {
    // rfind with position 0 is a prefix test; 7 and 15 are the lengths of "#tb 0: " and
    // "#dimensions 0: ".
    if (line.rfind("#tb 0: ", 0) == 0) out.time_base = line.substr(7);
    if (line.rfind("#dimensions 0: ", 0) == 0) out.dimensions = line.substr(15);
    // Every non-empty line that does not start with '#' counts as one frame.
    if (!line.empty() && line[0] != '#') ++out.frames;
  }
  return out;
}

TEST(FilterChainWithFfmpeg, EveryLookAndTheNeutralChainRun) {
  TempDir dir;
  const std::filesystem::path sdr = dir / "sdr.mp4";
  testing::make_clip(sdr, ClipSpec{.seconds = 0.5});  // 15 frames
  for (const FilterPreset& look : catalog()) {
    SCOPED_TRACE(look.id);
    // Each look is blended at full strength with precise sharpness, with both flags off and 30 fps
    // not slowed, so the output should keep the source's size, rate and frame count.
    const std::string vf = build_ffmpeg_vf(blend_params(look.params, 1.0f, SharpnessMode::kPrecise),
                                           false, false, FpsPlan{30, false});
    const FilteredStream out = run_chain(sdr, vf);
    EXPECT_EQ(out.time_base, "1/30");
    EXPECT_EQ(out.dimensions, "320x240");
    EXPECT_EQ(out.frames, 15);
  }
  const FilteredStream neutral =
      run_chain(sdr, build_ffmpeg_vf(FilterParams{}, false, false, FpsPlan{30, false}));
  EXPECT_EQ(neutral.time_base, "1/30");
  EXPECT_EQ(neutral.dimensions, "320x240");
  EXPECT_EQ(neutral.frames, 15);
}

TEST(FilterChainWithFfmpeg, ChainWithEveryOptionalElementRuns) {
  // Tagged like camera HDR, 120 fps, short side above 1080: 0.2 s, 24 frames.
  TempDir dir;
  const std::filesystem::path pq = dir / "pq.mp4";
  testing::make_clip(
      pq, ClipSpec{.width = 1600,
                   .height = 1200,
                   .fps = 120,
                   .seconds = 0.2,
                   .extra_output_args = {"-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020",
                                         "-color_trc", "smpte2084", "-colorspace", "bt2020nc"}});
  // Slowed to half speed at 60 fps: 0.2 s becomes 0.4 s, 24 frames; scaled
  // to a short side of 1080; PQ tone-mapped to BT.709.
  const FilterParams grade =
      blend_params(find_preset("cine_quente").params, 0.8f, SharpnessMode::kStrong);
  const std::string vf = build_ffmpeg_vf(grade, true, true, FpsPlan{60, true}, true);
  // The seven checks confirm that each optional filter is in the chain before ffmpeg runs, so a
  // missing element fails here and not as a wrong size.
  ASSERT_NE(vf.find("setpts="), std::string::npos);
  ASSERT_NE(vf.find("crop="), std::string::npos);
  ASSERT_NE(vf.find("scale="), std::string::npos);
  ASSERT_NE(vf.find("zscale="), std::string::npos);
  ASSERT_NE(vf.find("vibrance="), std::string::npos);
  ASSERT_NE(vf.find("colorbalance="), std::string::npos);
  ASSERT_NE(vf.find("unsharp="), std::string::npos);
  const FilteredStream out = run_chain(pq, vf);
  EXPECT_EQ(out.time_base, "1/60");
  // The 1600x1200 source scaled to a short side of 1080 gives 1600*1080/1200 = 1440 across.
  EXPECT_EQ(out.dimensions, "1440x1080");
  EXPECT_EQ(out.frames, 24);
}

TEST(FilterChainWithFfmpeg, HlgAndPortraitScaling) {
  TempDir dir;
  const std::filesystem::path hlg_clip = dir / "hlg.mp4";
  const std::filesystem::path portrait_clip = dir / "portrait.mp4";
  testing::make_clip(hlg_clip,
                     ClipSpec{.seconds = 0.5,
                              .extra_output_args = {"-color_primaries", "bt2020", "-color_trc",
                                                    "arib-std-b67", "-colorspace", "bt2020nc"}});
  testing::make_clip(portrait_clip, ClipSpec{.width = 1200, .height = 1600, .seconds = 0.2});
  const FilteredStream hlg = run_chain(
      hlg_clip, build_ffmpeg_vf(find_preset("frio_urbano").params, true, false, {30, false}));
  // Only the first flag is set, so the tone-mapped stream keeps the 320x240 size and all 15 frames
  // of 0.5 s at 30 fps.
  EXPECT_EQ(hlg.dimensions, "320x240");
  EXPECT_EQ(hlg.frames, 15);

  // A portrait frame is limited by its width; slowed at 30 fps: 0.4 s, 12 frames.
  const FilteredStream portrait =
      run_chain(portrait_clip, build_ffmpeg_vf(FilterParams{}, false, true, {30, true}));
  EXPECT_EQ(portrait.time_base, "1/30");
  EXPECT_EQ(portrait.dimensions, "1080x1440");
  // 1200x1600 scaled to a width of 1080 gives 1600*1080/1200 = 1440 high. The 0.2 s source has 6
  // frames at 30 fps, and half speed doubles this to 12.
  EXPECT_EQ(portrait.frames, 12);
}

// Many HDR files carry only the transfer tag; they must tone-map all the same.
TEST(FilterChainWithFfmpeg, HdrClipsTaggedWithTheTransferOnlyRun) {
  TempDir dir;
  for (const char* transfer : {"smpte2084", "arib-std-b67"}) {
    SCOPED_TRACE(transfer);
    const std::filesystem::path clip = dir / (std::string(transfer) + ".mp4");
    // Only the pixel format and the transfer tag are set; primaries and matrix stay untagged.
    testing::make_clip(
        clip, ClipSpec{.seconds = 0.2,
                       .extra_output_args = {"-pix_fmt", "yuv420p10le", "-color_trc", transfer}});
    const FilteredStream out =
        run_chain(clip, build_ffmpeg_vf(find_preset("auto").params, true, false, {30, false}));
    EXPECT_EQ(out.dimensions, "320x240");
    // 0.2 s at 30 fps gives 6 frames.
    EXPECT_EQ(out.frames, 6);
  }
}

// A source with an odd side of at most 1080 (4:2:0 codecs such as VP9 or FFV1
// allow it) exports at its even export size through libx264.
TEST(OddSizedSource, ExportsAtItsEvenSizeThroughX264) {
  TempDir dir;
  struct Case {
    int width, height;
    std::uint32_t out_width, out_height;
  };
  // The landscape and portrait cases each have both sides odd; each export size is one pixel
  // smaller on each side, for example 641x361 becomes 640x360.
  for (const Case& c : {Case{641, 361, 640, 360}, Case{361, 641, 360, 640}}) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(size);
    const std::filesystem::path source = dir / (size + ".mkv");
    testing::make_clip(source, ClipSpec{.width = c.width,
                                        .height = c.height,
                                        .seconds = 0.3,
                                        .source = "testsrc",
                                        .extra_output_args = {"-c:v", "ffv1"}});
    // build_clip_vf reads the source size and the even export size from the item, unlike
    // build_ffmpeg_vf, which gets only flags.
    VideoItem item;
    item.width = static_cast<std::uint32_t>(c.width);
    item.height = static_cast<std::uint32_t>(c.height);
    item.out_width = c.out_width;
    item.out_height = c.out_height;
    const FilterParams grade =
        blend_params(find_preset("esporte_vivo").params, 1.0f, SharpnessMode::kSoft);

    auto export_with = [&](const std::string& vf) {
      const std::filesystem::path out = dir / (size + ".mp4");
      std::filesystem::remove(out);
      return testing::run_program({find_binary("ffmpeg"), "-y", "-v", "error", "-i",
                                   source.string(), "-vf", vf, "-c:v", "libx264", "-preset", "fast",
                                   "-an", out.string()});
    };
    // Without the crop the encoder refuses the odd side.
    EXPECT_NE(export_with(build_ffmpeg_vf(grade, false, true, FpsPlan{30, false})), 0);

    // The chain built from the item must give x264 an even frame, so this export is expected to
    // succeed.
    ASSERT_EQ(export_with(build_clip_vf(grade, item, FpsPlan{30, false})), 0);
    std::string probed;
    // With csv=p=0, ffprobe prints the first video stream's size as "width,height" followed by a
    // newline.
    ASSERT_EQ(testing::run_program(
                  {find_binary("ffprobe"), "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "stream=width,height", "-of", "csv=p=0", (dir / (size + ".mp4")).string()},
                  &probed),
              0);
    EXPECT_EQ(probed, std::to_string(c.out_width) + "," + std::to_string(c.out_height) + "\n");
  }
}

}  // namespace
}  // namespace zarvel
