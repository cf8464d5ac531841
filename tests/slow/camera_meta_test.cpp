/*
 * Tests the reader of Sony sidecar metadata. tag_of and attr pull one tag and one double-quoted
 * attribute out of raw text, and parse_fps turns rate strings into numbers. camera_slow_note uses
 * the capture and format rates, or else the recording mode, to decide on a Portuguese note.
 * read_camera_file locates the XML beside a clip and refuses files it will not parse. Table cases
 * stream their input or name into the failure message so a failing row identifies itself, and file
 * tests each write into their own TempDir.
 */
#include "slow/camera_meta.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_support.h"

namespace zarvel {
namespace {

using testing::TempDir;
using testing::write_file;

// The expected slice runs from "<" to just before the first ">", so a self-closing tag keeps its
// "/".
TEST(TagOf, FindsTheFirstTagOfExactlyThatName) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {R"(<VideoFrame captureFps="100p"/>)", R"(<VideoFrame captureFps="100p"/)"},
      // A longer element name starting the same is passed over.
      {R"(<VideoFrameInfo a="1"/><VideoFrame b="2">)", R"(<VideoFrame b="2")"},
      {"<VideoFrame>", "<VideoFrame"},
      {"<VideoFrame\n b=\"2\">", "<VideoFrame\n b=\"2\""},
      // Unicode white space after the name counts too (U+00A0).
      {"<VideoFrame\xC2\xA0"
       "b=\"2\">",
       "<VideoFrame\xC2\xA0"
       "b=\"2\""},
      {"<VideoFrameX>", std::nullopt},
      {"<VideoFrame", std::nullopt},           // the name ends the text
      {"<VideoFrame a=\"1\"", std::nullopt},   // no ">" after it
      {"<videoframe a=\"1\">", std::nullopt},  // letter case counts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tag_of(c.text, "VideoFrame"), c.expected) << c.text;
  }
}

// A name counts only after a space and directly followed by `="`. So " = " with blanks, single
// quotes and a missing closing quote all give nullopt, while an empty value is found as "".
TEST(Attr, ReadsOnlyTheDoubleQuotedFormWithoutBlanks) {
  const std::string_view tag =
      R"(<VideoFrame xcaptureFps="1" captureFps="100p" formatFps = "25p" k='3' open=")";
  EXPECT_EQ(attr(tag, "captureFps"), "100p");  // " xcaptureFps" does not match " captureFps"
  EXPECT_EQ(attr(tag, "formatFps"), std::nullopt);
  EXPECT_EQ(attr(tag, "k"), std::nullopt);
  EXPECT_EQ(attr(tag, "open"), std::nullopt);  // no closing quote
  EXPECT_EQ(attr(R"(<A b="">)", "b"), "");
}

TEST(ParseFps, StripsScanLettersAndRefusesRatesOutOfRange) {
  struct Case {
    std::string_view value;
    std::optional<double> expected;
  };
  // Scan letters p and i of either case, repeats of them, surrounding blanks and a blank before
  // the letter are all stripped. The rate must be above 0 and at most 1000. Exponent form parses
  // ("1e2" is 100), but "fps" is not a scan letter.
  const Case cases[] = {
      {"100p", 100},      {"59.94i", 59.94}, {" 25P ", 25},   {"50pipI", 50},
      {"29.97 p", 29.97}, {"1000", 1000},    {"1000.01", {}}, {"0", {}},
      {"0p", {}},         {"-25p", {}},      {"inf", {}},     {"nan", {}},
      {"", {}},           {"p", {}},         {"25fps", {}},   {"1e2", 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_fps(c.value), c.expected) << c.value;
  }
}

// Builds a minimal sidecar: a NonRealTimeMeta root with one VideoFrame carrying both rates and a
// RecordingMode whose type defaults to "normal".
std::string camera_xml(std::string_view capture, std::string_view format,
                       std::string_view mode = "normal") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<NonRealTimeMeta xmlns=\"urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00\">\n"
         "  <VideoFormat>\n"
         "    <VideoFrame videoCodec=\"AVC_3840_2160_HP@L51\" captureFps=\"" +
         std::string(capture) + "\" formatFps=\"" + std::string(format) +
         "\"/>\n"
         "  </VideoFormat>\n"
         "  <RecordingMode type=\"" +
         std::string(mode) + "\" cacheRec=\"false\"/>\n</NonRealTimeMeta>\n";
}

TEST(CameraSlowNote, DecidesFromRatesThenFromTheRecordingMode) {
  struct Case {
    const char* name;
    std::string text;
    double fps;
    std::optional<std::string> note;
  };
  const std::string rates_note =
      "a câmera Sony gravou a 100 fps e o arquivo toca a 25 fps (Slow & Quick)";
  const std::string mode_note = "a câmera Sony gravou em Slow & Quick Motion";
  // When capture exceeds format, the rate note applies if the clip's rate is within 3 % of
  // formatFps (25.7 against 25 is 2.8 %, while 29.97 is not). Equal rates, or a capture rate alone
  // or out of range, leave the decision to the mode. Capture below format gives no note at all.
  // Rates in the note use a decimal comma and two decimals, so 23.976 becomes "23,98".
  const Case cases[] = {
      {"recorded faster than played", camera_xml("100p", "25p"), 25, rates_note},
      {"rates within 3 % of the clip", camera_xml("100p", "25p"), 25.7, rates_note},
      {"file of another rate", camera_xml("100p", "25p"), 29.97, std::nullopt},
      {"equal rates, mode decides", camera_xml("59.94i", "59.94p", "slowAndQuickMotion"), 59.94,
       mode_note},
      {"equal rates, normal mode", camera_xml("59.94i", "59.94p"), 59.94, std::nullopt},
      {"quick motion never asks the mode", camera_xml("25", "50", "slowAndQuickMotion"), 50,
       std::nullopt},
      {"mode only", "<NonRealTimeMeta><RecordingMode type=\"slowAndQuickMotion\"/>", 25, mode_note},
      {"mode letter case counts", "<NonRealTimeMeta><RecordingMode type=\"SlowAndQuickMotion\"/>",
       25, std::nullopt},
      {"capture only skips the rate compare",
       "<NonRealTimeMeta><VideoFrame captureFps=\"100p\"/><RecordingMode "
       "type=\"slowAndQuickMotion\"/>",
       25, mode_note},
      {"capture 0 counts as absent", camera_xml("0", "25p", "slowAndQuickMotion"), 25, mode_note},
      {"capture above 1000 counts as absent", camera_xml("1200p", "25p", "slowAndQuickMotion"), 25,
       mode_note},
      {"nothing usable", "<NonRealTimeMeta><Other/>", 25, std::nullopt},
      {"playback rate far from the clip ignores the mode",
       camera_xml("50p", "50p", "slowAndQuickMotion"), 25, std::nullopt},
      {"fractional rates in the note", camera_xml("119.88p", "23.976p"), 23.976,
       "a câmera Sony gravou a 119,88 fps e o arquivo toca a 23,98 fps (Slow & Quick)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(camera_slow_note(c.text, c.fps), c.note) << c.name;
  }
}

// The clip itself never exists. Its sidecar is the stem plus "M01" plus ".XML" or ".xml".
class CameraFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path clip = dir / "C0001.MP4";
  std::string valid = camera_xml("100p", "25p");
};

// At first only the lower-case file exists. Once the upper-case one is written, it is the one
// read.
TEST_F(CameraFile, UpperCaseNameIsTriedFirstThenLowerCase) {
  write_file(dir / "C0001M01.xml", valid);
  EXPECT_EQ(read_camera_file(clip), valid);
  write_file(dir / "C0001M01.XML", valid + "<!-- upper -->");
  EXPECT_EQ(read_camera_file(clip), valid + "<!-- upper -->");
}

// The upper-case file exists but is refused, and the lower-case one is then not consulted.
TEST_F(CameraFile, AFirstNameThatFailsDoesNotFallBackToTheSecond) {
  write_file(dir / "C0001M01.XML", "<Other/>");
  write_file(dir / "C0001M01.xml", valid);
  EXPECT_EQ(read_camera_file(clip), std::nullopt);
}

// A directory is not a candidate file, so the lookup moves on to the lower-case name.
TEST_F(CameraFile, AFolderNamedLikeTheFileIsSkipped) {
  std::filesystem::create_directory(dir / "C0001M01.XML");
  write_file(dir / "C0001M01.xml", valid);
  EXPECT_EQ(read_camera_file(clip), valid);
}

// The stem of "take.v2.mov" is "take.v2", so the symlink is followed to real.xml. "take.mov" looks
// for "takeM01", which is absent.
TEST_F(CameraFile, StemDropsOnlyTheLastExtensionAndLinksAreFollowed) {
  write_file(dir / "real.xml", valid);
  std::filesystem::create_symlink(dir / "real.xml", dir / "take.v2M01.XML");
  EXPECT_EQ(read_camera_file(dir / "take.v2.mov"), valid);
  EXPECT_EQ(read_camera_file(dir / "take.mov"), std::nullopt);
}

TEST_F(CameraFile, RefusesWhatItMustNotTrust) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Padding with spaces to exactly kCameraFileMaxBytes is still accepted, and one byte more is
  // refused.
  std::string at_limit = valid;
  at_limit.resize(kCameraFileMaxBytes, ' ');
  std::string over_limit = at_limit + " ";
  const Case refused[] = {
      {"one byte over 256 KiB", over_limit},   {"document type", "<!DOCTYPE x>" + valid},
      {"entity", "<!ENTITY e \"x\">" + valid}, {"not UTF-8", valid + "\xFF"},
      {"no root element", "<RealTimeMeta/>"},  {"root in other case", "<nonrealtimemeta>"},
  };
  for (const auto& c : refused) {
    // Each case overwrites the same file, so no earlier case can satisfy a later one.
    write_file(dir / "C0001M01.XML", c.bytes);
    EXPECT_EQ(read_camera_file(clip), std::nullopt) << c.name;
  }
  write_file(dir / "C0001M01.XML", at_limit);
  EXPECT_EQ(read_camera_file(clip), at_limit);
}

TEST_F(CameraFile, UnreadableFileSaysNothing) {
  // Root bypasses permission bits and would read the file anyway.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_file(dir / "C0001M01.XML", valid);
  std::filesystem::permissions(dir / "C0001M01.XML", std::filesystem::perms::none);
  EXPECT_EQ(read_camera_file(clip), std::nullopt);
}

TEST(CameraFileNames, PathsWithoutAStemOrWithAnInvalidStemHaveNoFile) {
  TempDir dir;
  write_file(dir / "M01.XML", "<NonRealTimeMeta>");
  write_file(dir / "\xFFM01.XML", "<NonRealTimeMeta>");
  // "M01.XML" exists, so these two checks show that "..", "/" and a non-UTF-8 stem are refused
  // rather than mapped to an empty stem.
  EXPECT_EQ(read_camera_file(dir / ".."), std::nullopt);
  EXPECT_EQ(read_camera_file("/"), std::nullopt);
  EXPECT_EQ(read_camera_file(dir / "\xFF.mp4"), std::nullopt);
  // A name that is all extension keeps it: ".mp4" looks for ".mp4M01.XML".
  EXPECT_EQ(read_camera_file(dir / ".mp4"), std::nullopt);
  write_file(dir / ".mp4M01.XML", "<NonRealTimeMeta>");
  // A bare root start tag without its closing tag is enough to be accepted.
  EXPECT_EQ(read_camera_file(dir / ".mp4"), "<NonRealTimeMeta>");
}

}  // namespace
}  // namespace zarvel
