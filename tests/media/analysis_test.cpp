/*
 * Tests the automatic grading of a clip, from the ffmpeg argument list with its seek, through
 * reading the signalstats lines ffmpeg prints into four means, to the filter parameters and
 * summary text derived from those means by fixed thresholds. The rule tests call analysis_args,
 * read_signalstats, analysis_from_means, auto_params and auto_summary directly with chosen
 * numbers. The analyze_video_auto tests run the whole chain against a missing tool, a shell script
 * that plays ffmpeg, and clips generated with make_clip and measured by the real ffmpeg. Whenever
 * nothing is measured, the means fall back to 118, 28, 215 and 32, and the parameters are derived
 * from those.
 */
#include "media/analysis.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/process.h"
#include "common/text.h"
#include "media/probe.h"
#include "media/source_path.h"
#include "media/tools.h"
#include "model/filter_params.h"
#include "support/test_support.h"

namespace zarvel {
namespace {

using testing::ClipSpec;
using testing::TempDir;

// Every item built here has the id "v0007", which the JSON and video_id checks below expect back
// in the analysis.
VideoItem item_at(const std::filesystem::path& path, double duration, bool hdr = false) {
  VideoItem item;
  item.id = "v0007";
  item.path = path.string();
  item.duration_sec = duration;
  item.is_hdr = hdr;
  return item;
}

TEST(AnalysisRun, SeeksAQuarterInButNotPastHalfASecondBeforeTheEnd) {
  struct Case {
    double duration;
    const char* seek;
  };
  // The seek is a quarter of the duration, capped at half a second before the end and never below
  // zero, printed with two decimals: 10 gives 2.50, 0.6 gives min(0.15, 0.10) = 0.10, 0.4 gives
  // -0.1 and so 0.00, and 600 gives 150.00.
  const Case cases[] = {{10, "2.50"}, {1, "0.25"},  {0.6, "0.10"},  {0.4, "0.00"},
                        {0, "0.00"},  {-3, "0.00"}, {600, "150.00"}};
  for (const Case& c : cases) {
    // Index 3 is the value that follows "-ss" in the argument list.
    EXPECT_EQ(analysis_args(item_at("/x.mp4", c.duration))[3], c.seek) << c.duration;
  }
  EXPECT_EQ(analysis_seek_time(std::nan("")), 0.0);
}

TEST(AnalysisRun, ArgumentsPutTheSeekBeforeTheInput) {
  const std::vector<std::string> expected = {
      "-hide_banner",
      "-nostats",
      "-ss",
      "2.50",
      "-i",
      "/clips/a b;$(x).mov",
      "-frames:v",
      "3",
      "-vf",
      "scale=320:-2:flags=fast_bilinear,format=yuv420p,signalstats,metadata=mode=print:file=-",
      "-f",
      "null",
      "-"};
  // The path goes in as one argument exactly as given, with its blank, semicolon and dollar sign,
  // so no shell takes part.
  EXPECT_EQ(analysis_args(item_at("/clips/a b;$(x).mov", 10)), expected);

  // The run from the start has no seek at all.
  std::vector<std::string> from_start = expected;
  // Removing "-ss" and its value, the entries at indices 2 and 3, must give exactly what the
  // overload with no seek builds.
  from_start.erase(from_start.begin() + 2, from_start.begin() + 4);
  EXPECT_EQ(analysis_args("/clips/a b;$(x).mov", std::nullopt), from_start);
}

TEST(SignalStatsReading, MeansOfTheFourSeries) {
  const std::string output =
      "frame:0    pts:0     pts_time:0\n"
      "lavfi.signalstats.YMIN=1\n"
      "lavfi.signalstats.YLOW=10\n"
      "lavfi.signalstats.YAVG=40\n"
      "lavfi.signalstats.YHIGH=120\n"
      "lavfi.signalstats.SATAVG=20\n"
      "lavfi.signalstats.YAVG=41.5\r\n"   // CRLF line
      "lavfi.signalstats.YAVG=  42 \t\n"  // blanks around the number
      "lavfi.signalstats.YAVG=abc\n"      // not a number: skipped
      "lavfi.signalstats.YAVG=\n"         // empty: skipped
      "lavfi.signalstats.YAVG=nan\n"      // not finite: skipped
      "lavfi.signalstats.YAVG=1e40\n"     // beyond a 32-bit float: skipped
      " lavfi.signalstats.YAVG=900\n"     // prefix not at the start
      "lavfi.signalstats.yavg=900\n"      // case matters
      "lavfi.signalstats.YAVGX=900\n"     // another key
      "lavfi.signalstats.YLOW=12\xff\n"   // invalid UTF-8 is no number
      "lavfi.signalstats.SATAVG=+30\r\n"
      "lavfi.signalstats.SATAVG=2.5e1";  // last line without "\n"
  // YAVG averages 40, 41.5 and 42, and YLOW keeps only 10. SATAVG reads 20, +30 and 2.5e1, so its
  // mean is 75 / 3 = 25, which shows a leading plus and exponent notation are accepted.
  const SignalStatsMeans means = read_signalstats(output);
  EXPECT_FLOAT_EQ(means.avg_luma, (40.0f + 41.5f + 42.0f) / 3.0f);
  EXPECT_EQ(means.low_luma, 10.0f);
  EXPECT_EQ(means.high_luma, 120.0f);
  EXPECT_EQ(means.avg_sat, 25.0f);
}

TEST(SignalStatsReading, OneSignAtMostAndTinyValuesReadAsZero) {
  const SignalStatsMeans means = read_signalstats(
      "lavfi.signalstats.YAVG=+-5\n"  // two signs: no number
      "lavfi.signalstats.YAVG=++5\n"
      "lavfi.signalstats.YAVG=-+5\n"
      "lavfi.signalstats.YLOW=1e-50\n"  // below the smallest 32-bit float: 0
      "lavfi.signalstats.YLOW=-1e-60\n"
      "lavfi.signalstats.YHIGH=+100\n"
      "lavfi.signalstats.SATAVG=1e-40\n");  // a subnormal float still reads
  // All three YAVG lines are rejected, so the default 118 stays. Both tiny YLOW values read as
  // zero, and a single plus sign is accepted on YHIGH.
  EXPECT_EQ(means.avg_luma, 118.0f);
  EXPECT_EQ(means.low_luma, 0.0f);
  EXPECT_EQ(means.high_luma, 100.0f);
  EXPECT_EQ(means.avg_sat, 1e-40f);
}

TEST(SignalStatsReading, MissingSeriesKeepTheirDefaults) {
  const SignalStatsMeans none = read_signalstats("");
  EXPECT_EQ(none.avg_luma, 118.0f);
  EXPECT_EQ(none.low_luma, 28.0f);
  EXPECT_EQ(none.high_luma, 215.0f);
  EXPECT_EQ(none.avg_sat, 32.0f);
  EXPECT_FALSE(none.measured);
  // A line that gives no number does not count as a measurement, so measured stays false.
  EXPECT_FALSE(read_signalstats("lavfi.signalstats.YAVG=nan\nframe:0\n").measured);

  // Only the low-luma lines missing: the high-luma mean is measured, low is 28.
  const SignalStatsMeans some = read_signalstats(
      "lavfi.signalstats.YHIGH=100\nlavfi.signalstats.YHIGH=110\nlavfi.signalstats.YAVG=60\n");
  EXPECT_EQ(some.high_luma, 105.0f);
  EXPECT_EQ(some.low_luma, 28.0f);
  EXPECT_EQ(some.avg_luma, 60.0f);
  EXPECT_EQ(some.avg_sat, 32.0f);
  EXPECT_TRUE(some.measured);
  // The spread is the high mean minus the low mean. Here the low mean keeps its default, giving
  // 105 − 28 = 77.
  EXPECT_FLOAT_EQ(analysis_from_means(VideoItem{}, some).contrast_spread, 77.0f);
}

TEST(AnalysisRules, WorkedMeasurements) {
  VideoItem item;
  item.id = "v0001";
  // A dark clip: brightness and gamma at their upper clamps.
  AutoAnalysis dark = analysis_from_means(item, {40, 10, 120, 20});
  EXPECT_EQ(dark.contrast_spread, 110.0f);
  EXPECT_EQ(dark.params.brightness, 0.08f);
  EXPECT_EQ(dark.params.gamma, 1.18f);
  EXPECT_FLOAT_EQ(dark.params.contrast, 1.0595238f);
  EXPECT_EQ(dark.params.saturation, 1.14f);
  EXPECT_EQ(dark.params.vibrance, 0.18f);
  EXPECT_EQ(dark.summary, "luz levantada · contraste recuperado · nitidez precisa");

  // A bright clip: lower clamps.
  AutoAnalysis bright = analysis_from_means(item, {200, 30, 240, 60});
  EXPECT_EQ(bright.params.brightness, -0.06f);
  EXPECT_EQ(bright.params.gamma, 0.92f);
  EXPECT_EQ(bright.params.contrast, 1.03f);
  EXPECT_EQ(bright.params.saturation, 1.02f);
  EXPECT_EQ(bright.params.vibrance, 0.11f);
  EXPECT_EQ(bright.summary, "exposição equilibrada · nitidez precisa");

  // High mean below the low mean: the spread is raised to 20.
  AutoAnalysis inverted = analysis_from_means(item, {118, 150, 100, 32});
  EXPECT_EQ(inverted.contrast_spread, 20.0f);
  EXPECT_EQ(inverted.params.contrast, 1.16f);

  // None of the three cases touches temperature, shadow or highlight tints, and sharpness is 0.8
  // in all of them.
  for (const AutoAnalysis& a : {dark, bright, inverted}) {
    EXPECT_EQ(a.params.temperature, 0.0f);
    EXPECT_EQ(a.params.shadow_rgb, (std::array<float, 3>{}));
    EXPECT_EQ(a.params.highlight_rgb, (std::array<float, 3>{}));
    EXPECT_EQ(a.params.sharpness, 0.8f);
  }
}

TEST(AnalysisRules, Thresholds) {
  struct Case {
    float luma, spread, sat;
    float brightness, contrast, gamma, saturation, vibrance;
    const char* summary;
  };
  const char* adjusted = "exposição ajustada · nitidez precisa";
  const char* adjusted_contrast = "exposição ajustada · contraste recuperado · nitidez precisa";
  // Luma is compared with 95 and 160, saturation with 22, 26 and 55, and spread with 135 and 205.
  // The contrast suffix appears below a spread of 140, so spreads from 135 up to 139.9 keep
  // contrast at 1.07 but still get the "contraste recuperado" text. Below 135, contrast runs from
  // 1.04 up to 1.16.
  const Case cases[] = {
      {124, 187, 32, 0.0f, 1.07f, 1.0f, 1.08f, 0.11f, adjusted},
      {95, 187, 32, 0.38f * (29.0f / 255.0f), 1.07f, 1.0f + 0.65f * (29.0f / 255.0f), 1.08f, 0.11f,
       adjusted},
      {94.9f, 187, 32, 0.38f * ((124.0f - 94.9f) / 255.0f), 1.07f,
       1.0f + 0.65f * ((124.0f - 94.9f) / 255.0f), 1.08f, 0.11f, "luz levantada · nitidez precisa"},
      {160, 187, 32, 0.38f * (-36.0f / 255.0f), 1.07f, 0.92f, 1.08f, 0.11f, adjusted},
      {160.1f, 187, 32, 0.38f * ((124.0f - 160.1f) / 255.0f), 1.07f, 0.92f, 1.08f, 0.11f,
       "exposição equilibrada · nitidez precisa"},
      {124, 135, 32, 0.0f, 1.07f, 1.0f, 1.08f, 0.11f, adjusted_contrast},
      {124, 134.9f, 32, 0.0f, 1.04f, 1.0f, 1.08f, 0.11f, adjusted_contrast},
      {124, 100, 32, 0.0f, 1.0833333f, 1.0f, 1.08f, 0.11f, adjusted_contrast},
      {124, 67.8f, 32, 0.0f, 1.16f, 1.0f, 1.08f, 0.11f, adjusted_contrast},
      {124, 139.9f, 32, 0.0f, 1.07f, 1.0f, 1.08f, 0.11f, adjusted_contrast},
      {124, 140, 32, 0.0f, 1.07f, 1.0f, 1.08f, 0.11f, adjusted},
      {124, 205, 32, 0.0f, 1.07f, 1.0f, 1.08f, 0.11f, adjusted},
      {124, 205.1f, 32, 0.0f, 1.03f, 1.0f, 1.08f, 0.11f, adjusted},
      {124, 187, 21.9f, 0.0f, 1.07f, 1.0f, 1.14f, 0.18f, adjusted},
      {124, 187, 22, 0.0f, 1.07f, 1.0f, 1.08f, 0.18f, adjusted},
      {124, 187, 25.9f, 0.0f, 1.07f, 1.0f, 1.08f, 0.18f, adjusted},
      {124, 187, 26, 0.0f, 1.07f, 1.0f, 1.08f, 0.11f, adjusted},
      {124, 187, 55, 0.0f, 1.07f, 1.0f, 1.08f, 0.11f, adjusted},
      {124, 187, 55.1f, 0.0f, 1.07f, 1.0f, 1.02f, 0.11f, adjusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.luma << " " << c.spread << " " << c.sat);
    const FilterParams p = auto_params(c.luma, c.spread, c.sat);
    EXPECT_FLOAT_EQ(p.brightness, c.brightness);
    EXPECT_FLOAT_EQ(p.contrast, c.contrast);
    EXPECT_FLOAT_EQ(p.gamma, c.gamma);
    EXPECT_EQ(p.saturation, c.saturation);
    EXPECT_EQ(p.vibrance, c.vibrance);
    EXPECT_EQ(auto_summary(false, c.luma, c.spread), c.summary);
  }
  // The HDR flag only puts a prefix in front of the summary, and the other parts stay the same.
  EXPECT_EQ(auto_summary(true, 124, 187),
            "HDR → SDR BT.709 · exposição ajustada · nitidez precisa");
}

TEST(AnalyzeVideoAuto, MissingFfmpegGivesTheDefaultAnalysis) {
  for (bool hdr : {false, true}) {
    // With no ffmpeg, the defaults give luma 118. Brightness is then 0.38·6/255 ≈ 0.0089412 and
    // gamma is 1 + 0.65·6/255 ≈ 1.0152941.
    const AutoAnalysis a =
        analyze_video_auto(item_at("/nowhere/clip.mp4", 10, hdr), "/nowhere/ffmpeg");
    EXPECT_EQ(a.params.contrast, 1.07f);
    EXPECT_NEAR(a.params.brightness, 0.0089412, 1e-7);
    EXPECT_NEAR(a.params.gamma, 1.0152941, 1e-7);
    EXPECT_EQ(a.params.saturation, 1.08f);
    EXPECT_EQ(a.params.vibrance, 0.11f);
    const std::string summary =
        std::string(hdr ? "HDR → SDR BT.709 · " : "") + "exposição ajustada · nitidez precisa";
    // The JSON keys come in this fixed order, with params nested as their own JSON. The HDR prefix
    // appears even though nothing was measured.
    EXPECT_EQ(
        json_text(to_json(a)),
        R"({"videoId":"v0007","avgLuma":118.0,"contrastSpread":187.0,"avgSat":32.0,"isHdr":)" +
            std::string(hdr ? "true" : "false") + R"(,"summary":")" + summary + R"(","params":)" +
            json_text(to_json(a.params)) + "}");
  }
}

// The exit status is not looked at: what reached standard output counts. No
// real ffmpeg prints statistics and then fails on demand, so a script plays it.
TEST(AnalyzeVideoAuto, UsesTheOutputOfAFailedRun) {
  TempDir dir;
  const std::filesystem::path tool = dir / "ffmpeg";
  // The script writes its arguments, one per line, to a file named args next to itself, prints the
  // four series to standard output (one line ending in CRLF) and then exits with status 1.
  testing::write_file(tool,
                      "#!/bin/sh\n"
                      "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                      "printf 'lavfi.signalstats.YAVG=40\\r\\nlavfi.signalstats.YLOW=10\\n'\n"
                      "printf 'lavfi.signalstats.YHIGH=120\\nlavfi.signalstats.SATAVG=20\\n'\n"
                      "echo 'broken' >&2\n"
                      "exit 1\n");
  ::chmod(tool.c_str(), 0755);
  const AutoAnalysis a = analyze_video_auto(item_at("/clips/x y.mp4", 1), tool.string());
  EXPECT_EQ(a.avg_luma, 40.0f);
  EXPECT_EQ(a.contrast_spread, 110.0f);
  EXPECT_EQ(a.avg_sat, 20.0f);
  EXPECT_EQ(a.summary, "luz levantada · contraste recuperado · nitidez precisa");

  std::string expected_args;
  for (const std::string& arg : analysis_args(item_at("/clips/x y.mp4", 1))) {
    expected_args += arg + "\n";
  }
  // The argument file proves the run used exactly analysis_args for the item, including the seek
  // of 0.25 for a one-second clip.
  EXPECT_EQ(testing::read_file(dir / "args"), expected_args);
}

// Generated clips that no rule was tuned to, measured by the real ffmpeg.
// Generates the clip and analyses it as a 1 s clip.
AutoAnalysis analyse_clip(const ClipSpec& spec, bool hdr = false) {
  // The analysis finishes before the function returns, so the temporary folder and its clip can be
  // removed once dir goes out of scope.
  TempDir dir;
  testing::make_clip(dir / "clip.mp4", spec);
  return analyze_video_auto(item_at(dir / "clip.mp4", 1.0, hdr));
}

TEST(AnalysisOfClips, DarkClipGetsLifted) {
  const AutoAnalysis a =
      analyse_clip(ClipSpec{.extra_output_args = {"-vf", "eq=brightness=-0.35:contrast=0.7"}});
  EXPECT_LT(a.avg_luma, 95.0f);
  EXPECT_GT(a.avg_luma, 0.0f);
  EXPECT_TRUE(a.summary.starts_with("luz levantada · ")) << a.summary;
  EXPECT_GT(a.params.brightness, 0.0f);
  EXPECT_GT(a.params.gamma, 1.0f);
  // The parameters of a real measurement must be the same as auto_params applied to the measured
  // means.
  EXPECT_EQ(a.params, auto_params(a.avg_luma, a.contrast_spread, a.avg_sat));
}

TEST(AnalysisOfClips, BrightClipGetsBalanced) {
  const AutoAnalysis a =
      analyse_clip(ClipSpec{.extra_output_args = {"-vf", "eq=brightness=0.35:contrast=0.8"}}, true);
  EXPECT_GT(a.avg_luma, 160.0f);
  EXPECT_LE(a.avg_luma, 255.0f);
  EXPECT_TRUE(a.summary.starts_with("HDR → SDR BT.709 · exposição equilibrada · ")) << a.summary;
  EXPECT_TRUE(a.is_hdr);
  EXPECT_EQ(a.params.brightness, -0.06f);
  EXPECT_LT(a.params.gamma, 1.0f);
}

TEST(AnalysisOfClips, FlatGreyClipGetsItsContrastBack) {
  const AutoAnalysis a = analyse_clip(ClipSpec{.source = "color=c=gray"});
  EXPECT_EQ(a.video_id, "v0007");
  // A uniform colour has no luma spread at all, so the minimum spread of 20 applies.
  EXPECT_EQ(a.contrast_spread, 20.0f);  // no spread at all, raised to 20
  EXPECT_EQ(a.params.contrast, 1.16f);
  EXPECT_LT(a.avg_sat, 22.0f);
  EXPECT_EQ(a.params.saturation, 1.14f);
  EXPECT_EQ(a.summary, "exposição ajustada · contraste recuperado · nitidez precisa");
}

// A camera's short MPEG-TS clip with a single keyframe: the seek a quarter in
// decodes no frame, so the clip is measured from its start instead of being
// graded as an average clip.
TEST(AnalysisOfClips, ShortClipWithOneKeyframeIsMeasuredFromItsStart) {
  TempDir dir;
  const auto clip = dir / "00012.mts";
  // With a GOP length of 1000, the 1.5 s clip has a single keyframe at its start.
  testing::make_clip(clip, {.seconds = 1.5,
                            .source = "color=c=0xF0F0F0",
                            .extra_output_args = {"-g", "1000", "-f", "mpegts"}});
  const VideoItem item = item_at(clip, 1.5);
  auto seeking = run_collect(find_binary("ffmpeg"), analysis_args(item));
  ASSERT_TRUE(seeking.ok());
  // This guard fails if the seek ever starts finding a frame, since the test would then no longer
  // cover the run from the start.
  ASSERT_FALSE(read_signalstats(seeking->out).measured) << "the seek now finds a frame";

  const AutoAnalysis a = analyze_video_auto(item);
  EXPECT_GT(a.avg_luma, 200.0f);
  EXPECT_EQ(a.summary, "exposição equilibrada · contraste recuperado · nitidez precisa");
  EXPECT_EQ(a.params.brightness, -0.06f);
}

// A Latin-1 file name: the item's path text names no file, the real path
// (as the scan registers it) does.
TEST(AnalysisOfClips, ClipWithANameThatIsNotUtf8IsMeasuredThroughItsRealPath) {
  TempDir dir;
  const std::filesystem::path clip = dir / "neve\xe9.mp4";
  testing::make_clip(clip, {.source = "color=c=0xF0F0F0"});
  auto item = probe_video(clip, "v0003", "");
  ASSERT_TRUE(item.ok()) << item.error();
  // The item's path text differs from the native bytes of the file name, so opening the text finds
  // no file.
  ASSERT_EQ(item->path, path_text(clip));
  ASSERT_NE(item->path, clip.native());

  const AutoAnalysis by_text = analyze_video_auto(*item);
  EXPECT_EQ(by_text.avg_luma, 118.0f);  // the text names no file: defaults

  // The lookup knows only "v0003", and source_path uses it to reach the real path.
  const RegisteredPathLookup registered = [&](std::string_view id) {
    return id == "v0003" ? std::optional(clip) : std::nullopt;
  };
  const AutoAnalysis a =
      analyze_video_auto(*item, source_path(*item, registered), find_binary("ffmpeg"));
  EXPECT_GT(a.avg_luma, 200.0f);
  EXPECT_EQ(a.video_id, "v0003");
  EXPECT_EQ(a.summary, "exposição equilibrada · contraste recuperado · nitidez precisa");
}

TEST(AnalysisOfClips, UnreadableFileGivesDefaults) {
  TempDir dir;
  testing::write_file(dir / "broken.mp4", "not a video");
  // A file ffmpeg cannot decode falls back to the same defaults as a missing ffmpeg.
  const AutoAnalysis a = analyze_video_auto(item_at(dir / "broken.mp4", 5.0));
  EXPECT_EQ(a.avg_luma, 118.0f);
  EXPECT_EQ(a.contrast_spread, 187.0f);
  EXPECT_EQ(a.avg_sat, 32.0f);
}

}  // namespace
}  // namespace zarvel
