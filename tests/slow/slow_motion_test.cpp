/*
 * Checks how detect_slow_motion classifies a clip and how fmt_num prints numbers.
 * detect_slow_motion takes the probe JSON, the clip's path and the probed frame rate. It returns a
 * status, an already_slow flag, a source, a note and an output rate. The export mark in the probe
 * tags is weighed first, then a camera XML file beside the clip, then the frame rate alone. The
 * output rate depends only on the probed rate, whatever the status.
 */
#include "slow/slow_motion.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zarvel {
namespace {

using testing::TempDir;
using testing::write_file;

// No camera file can exist beside this path, so these cases are decided by the probe tags and the
// frame rate alone.
const std::filesystem::path kNoCameraFile = "/nonexistent/clip.mp4";

TEST(ExportMark, IsTheTextTheExportWrites) {
  // The mark is matched as this exact 22-character text, apart from letter case.
  EXPECT_EQ(kExportMark, "Zarvel slow-motion 50%");
  EXPECT_EQ(kExportMark.size(), 22u);
}

// The mark counts in any string-valued tag, as a substring and in any letter case. The tag must
// sit under format.tags or under the tags of a stream whose codec_type is exactly "video". Arrays,
// non-object tags and keys outside "tags" never match.
TEST(DetectSlowMotion, FindsTheExportMarkInContainerAndVideoTagsOnly) {
  struct Case {
    const char* name;
    const char* probe;
    bool slow;
  };
  const Case cases[] = {
      {"container comment", R"({"format":{"tags":{"comment":"Zarvel slow-motion 50%"}}})", true},
      {"upper case", R"({"format":{"tags":{"comment":"ZARVEL SLOW-MOTION 50%"}}})", true},
      {"inside a longer text, any tag name",
       R"({"format":{"tags":{"description":"made with Zarvel slow-motion 50% today"}}})", true},
      {"video stream tags",
       R"({"streams":[{"codec_type":"video","tags":{"comment":"zarvel slow-motion 50%"}}]})", true},
      {"audio stream tags only",
       R"({"streams":[{"codec_type":"audio","tags":{"comment":"Zarvel slow-motion 50%"}}]})",
       false},
      {"codec type in other case",
       R"({"streams":[{"codec_type":"Video","tags":{"comment":"Zarvel slow-motion 50%"}}]})",
       false},
      {"a near miss", R"({"format":{"tags":{"comment":"Zarvel slow-motion 25%"}}})", false},
      {"mark in a value that is not a string",
       R"({"format":{"tags":{"comment":["Zarvel slow-motion 50%"]}}})", false},
      {"tags that are not an object", R"({"format":{"tags":"Zarvel slow-motion 50%"}})", false},
      {"mark outside the tags", R"({"format":{"comment":"Zarvel slow-motion 50%"}})", false},
  };
  for (const auto& c : cases) {
    // A 120 fps probe keeps every unmarked case eligible, so only the mark can change the status
    // here.
    SlowDetection got = detect_slow_motion(Json::parse(c.probe), kNoCameraFile, 120);
    if (c.slow) {
      EXPECT_EQ(got.status, SlowStatus::kAlreadySlow) << c.name;
      EXPECT_TRUE(got.already_slow) << c.name;
      EXPECT_EQ(got.source, "zarvel") << c.name;
      EXPECT_EQ(got.note, "já exportado com slow pelo Zarvel") << c.name;
    } else {
      EXPECT_EQ(got.status, SlowStatus::kEligible) << c.name;
      EXPECT_FALSE(got.already_slow) << c.name;
      EXPECT_EQ(got.source, "") << c.name;
      EXPECT_EQ(got.note, "") << c.name;
    }
    // 120 fps is at or above the 99.5 threshold seen below, so the output rate is 60 in every
    // case.
    EXPECT_EQ(got.out_fps, 60u) << c.name;  // whatever the status
  }
}

// Eligibility starts between 58.94 and 58.95 fps, and the output rate switches from 30 to 60 at
// 99.5. Infinity is low-fps yet gets 60. NaN is low-fps and gets 30.
TEST(DetectSlowMotion, StatusAndOutputRateFollowTheFrameRate) {
  struct Case {
    double fps;
    SlowStatus status;
    std::uint32_t out_fps;
  };
  const Case cases[] = {
      {58.95, SlowStatus::kEligible, 30},
      {58.94, SlowStatus::kLowFps, 30},
      {59.94, SlowStatus::kEligible, 30},
      {99.49, SlowStatus::kEligible, 30},
      {99.5, SlowStatus::kEligible, 60},
      {119.88, SlowStatus::kEligible, 60},
      {30, SlowStatus::kLowFps, 30},
      {std::numeric_limits<double>::infinity(), SlowStatus::kLowFps, 60},
      {std::numeric_limits<double>::quiet_NaN(), SlowStatus::kLowFps, 30},
  };
  for (const auto& c : cases) {
    // An empty Json has no tags and the path has no camera file, so only the rate decides.
    SlowDetection got = detect_slow_motion(Json(), kNoCameraFile, c.fps);
    EXPECT_EQ(got.status, c.status) << c.fps;
    EXPECT_EQ(got.out_fps, c.out_fps) << c.fps;
    EXPECT_FALSE(got.already_slow);
  }
  // An already slowed 120 fps clip still exports at 60 when slowed again.
  Json marked = Json::parse(R"({"format":{"tags":{"comment":"Zarvel slow-motion 50%"}}})");
  // The mark sets the status, but the output rate still comes from the 120 fps probe.
  EXPECT_EQ(detect_slow_motion(marked, kNoCameraFile, 120).out_fps, 60u);
}

// The camera file is named after the clip's stem plus "M01.XML". Here captureFps is 100p and
// formatFps is 25p. A probed 25 fps matches formatFps, so the clip is reported as already slow
// from the camera. Its output rate is 30 because 25 is below 99.5.
TEST(DetectSlowMotion, CameraFileBesideTheClipDecidesWhenThereIsNoMark) {
  TempDir dir;
  write_file(dir / "C0042M01.XML",
             "<NonRealTimeMeta><VideoFrame captureFps=\"100p\" formatFps=\"25p\"/>"
             "</NonRealTimeMeta>");
  // The clip itself need not exist; only the XML beside it is read.
  SlowDetection camera = detect_slow_motion(Json(), dir / "C0042.MP4", 25);
  EXPECT_EQ(camera.status, SlowStatus::kAlreadySlow);
  EXPECT_TRUE(camera.already_slow);
  EXPECT_EQ(camera.source, "camera");
  EXPECT_EQ(camera.note, "a câmera Sony gravou a 100 fps e o arquivo toca a 25 fps (Slow & Quick)");
  EXPECT_EQ(camera.out_fps, 30u);

  // Probed at another rate the file is disregarded; 29.97 is below 59.
  SlowDetection other = detect_slow_motion(Json(), dir / "C0042.MP4", 29.97);
  EXPECT_EQ(other.status, SlowStatus::kLowFps);
  EXPECT_EQ(other.source, "");

  // The export mark wins; the camera file is not consulted.
  Json marked = Json::parse(R"({"format":{"tags":{"comment":"Zarvel slow-motion 50%"}}})");
  // With the mark present, the source is "zarvel" even though the camera file would also match.
  EXPECT_EQ(detect_slow_motion(marked, dir / "C0042.MP4", 25).source, "zarvel");
}

// Values are rounded to two decimals and trailing zeros are dropped. For example 23.976 becomes
// 23,98, 50.5 stays 50,5, and 0.004 becomes 0, not "0,00".
TEST(FmtNum, TwoDecimalsAtMostWithADecimalComma) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {100, "100"}, {29.97, "29,97"},   {50.5, "50,5"},   {23.976, "23,98"},
      {0, "0"},     {119.88, "119,88"}, {59.94, "59,94"}, {10, "10"},
      {0.004, "0"}, {1000, "1000"},     {99.995, "100"},  // 99.995 is stored just above: rounds up,
                                                          // then the zeros go
  };
  // The value is streamed so a failing case shows which input it was.
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_num(c.value), c.text) << c.value;
  }
}

}  // namespace
}  // namespace zarvel
