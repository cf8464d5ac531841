// probe_video on clips made here with the real ffmpeg, read by the real ffprobe.
#include <gtest/gtest.h>

#include <thread>

#include "media/probe.h"
#include "media/tools.h"
#include "support/test_support.h"

namespace zarvel {
namespace {

using testing::ClipSpec;
using testing::make_clip;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

// On failure this records the error text as a test failure and returns a default VideoItem, so the
// calling test goes on and its later checks fail instead of it dereferencing an empty result.
VideoItem probe_ok(const std::filesystem::path& path) {
  auto item = probe_video(path, "v0001", "http://127.0.0.1:9/video/v0001");
  EXPECT_TRUE(item.ok()) << (item.ok() ? "" : item.error());
  return item.ok() ? *item : VideoItem{};
}

// A 1920x1080 clip already meets the 1080 short-side limit, so out size equals source size. At 60
// fps it is eligible and exports at 30. The space in the file name must survive unchanged, and
// size_bytes must match the size on disk.
TEST(ProbeVideo, FullHdSixtyFpsClipIsEligibleAndKeepsItsSize) {
  TempDir dir;
  auto clip = dir / "race 1080p60.mp4";
  make_clip(clip, {.width = 1920, .height = 1080, .fps = 60, .seconds = 0.25});
  VideoItem item = probe_ok(clip);
  EXPECT_EQ(item.id, "v0001");
  EXPECT_EQ(item.stream_url, "http://127.0.0.1:9/video/v0001");
  EXPECT_EQ(item.path, clip.string());
  EXPECT_EQ(item.file_name, "race 1080p60.mp4");
  EXPECT_EQ(item.size_bytes, std::filesystem::file_size(clip));
  EXPECT_EQ(item.width, 1920u);
  EXPECT_EQ(item.height, 1080u);
  EXPECT_EQ(item.out_width, 1920u);
  EXPECT_EQ(item.out_height, 1080u);
  EXPECT_DOUBLE_EQ(item.fps, 60);
  EXPECT_NEAR(item.duration_sec, 0.25, 0.05);
  EXPECT_FALSE(item.has_audio);
  EXPECT_FALSE(item.is_hdr);
  EXPECT_EQ(item.slow_status, SlowStatus::kEligible);
  EXPECT_FALSE(item.already_slow);
  EXPECT_EQ(item.slow_out_fps, 30u);
  EXPECT_EQ(item.slow_source, "");
}

// The rate is read back within 0.5 of 119.88, and that rate gives slow_out_fps 60 where the 60 fps
// clip gets 30.
TEST(ProbeVideo, HighRateClipExportsSlowedAtSixty) {
  TempDir dir;
  auto clip = dir / "fast.mp4";
  make_clip(clip, {.fps = 119.88, .seconds = 0.1});
  VideoItem item = probe_ok(clip);
  EXPECT_NEAR(item.fps, 119.88, 0.5);  // mp4 keeps a rounded average rate
  EXPECT_EQ(item.slow_status, SlowStatus::kEligible);
  EXPECT_EQ(item.slow_out_fps, 60u);
}

// A stream copy with rotate=90 metadata keeps the stored 640x360 frames, but probe_video must
// report the display size 360x640. Both sides are under 1080, so the export size equals it. At
// make_clip's default rate the clip is kLowFps.
TEST(ProbeVideo, RotationMetadataMakesThePortraitDisplaySize) {
  TempDir dir;
  auto landscape = dir / "landscape.mp4";
  make_clip(landscape, {.width = 640, .height = 360, .seconds = 0.2});
  auto portrait = dir / "portrait.mp4";
  ASSERT_EQ(run_program({"ffmpeg", "-y", "-v", "error", "-i", landscape.string(), "-c", "copy",
                         "-metadata:s:v:0", "rotate=90", portrait.string()}),
            0);
  VideoItem item = probe_ok(portrait);
  EXPECT_EQ(item.width, 360u);
  EXPECT_EQ(item.height, 640u);
  EXPECT_EQ(item.out_width, 360u);
  EXPECT_EQ(item.out_height, 640u);
  EXPECT_EQ(item.slow_status, SlowStatus::kLowFps);
}

// has_audio comes from make_clip's audio track, and is_hdr from color_trc set to each of the two
// transfers read as HDR. Each flag must appear without the other.
TEST(ProbeVideo, AudioAndHdrTransfersAreSeen) {
  TempDir dir;
  auto with_audio = dir / "audio.mp4";
  make_clip(with_audio, {.seconds = 0.2, .audio = true});
  EXPECT_TRUE(probe_ok(with_audio).has_audio);
  EXPECT_FALSE(probe_ok(with_audio).is_hdr);

  for (const char* transfer : {"arib-std-b67", "smpte2084"}) {
    auto hdr = dir / (std::string(transfer) + ".mp4");
    make_clip(hdr, {.seconds = 0.1,
                    .extra_output_args = {"-color_primaries", "bt2020", "-colorspace", "bt2020nc",
                                          "-color_trc", transfer}});
    VideoItem item = probe_ok(hdr);
    EXPECT_TRUE(item.is_hdr) << transfer;
    EXPECT_FALSE(item.has_audio) << transfer;
  }
}

// The comment metadata written by ffmpeg reaches ffprobe's format tags, which makes a 60 fps clip
// already slow with source "zarvel".
TEST(ProbeVideo, ExportMarkInTheContainerCommentMeansAlreadySlow) {
  TempDir dir;
  auto exported = dir / "zarvel000001.mp4";
  make_clip(exported, {.fps = 60,
                       .seconds = 0.1,
                       .extra_output_args = {"-metadata", "comment=Zarvel slow-motion 50%",
                                             "-movflags", "+faststart"}});
  VideoItem item = probe_ok(exported);
  EXPECT_EQ(item.slow_status, SlowStatus::kAlreadySlow);
  EXPECT_TRUE(item.already_slow);
  EXPECT_EQ(item.slow_source, "zarvel");
  EXPECT_EQ(item.slow_note, "já exportado com slow pelo Zarvel");
}

// A sidecar XML beside the clip, named from its stem plus "M01", gives captureFps 100p and
// formatFps 25p. probe_video reads it to mark the clip already slow with source "camera" and puts
// both rates into the note.
TEST(ProbeVideo, CameraFileBesideTheClipMeansAlreadySlow) {
  TempDir dir;
  auto clip = dir / "C0007.MP4";
  make_clip(clip, {.fps = 25, .seconds = 0.2});
  write_file(dir / "C0007M01.XML",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<NonRealTimeMeta>\n<VideoFormat><VideoFrame captureFps=\"100p\" "
             "formatFps=\"25p\"/></VideoFormat>\n</NonRealTimeMeta>\n");
  VideoItem item = probe_ok(clip);
  EXPECT_EQ(item.slow_status, SlowStatus::kAlreadySlow);
  EXPECT_EQ(item.slow_source, "camera");
  EXPECT_EQ(item.slow_note,
            "a câmera Sony gravou a 100 fps e o arquivo toca a 25 fps (Slow & Quick)");
  EXPECT_EQ(item.slow_out_fps, 30u);
}

// Names starting with "-", or with a "name:" prefix, must still be probed as files.
// tool_file_argument prefixes a relative name with "./" and leaves an absolute path alone.
// ffprobe_arguments puts the file last, after the quiet, JSON, format and stream options.
TEST(ProbeVideo, NamesThatLookLikeOptionsOrProtocolsAreStillFiles) {
  TempDir dir;
  auto source = dir / "source.mp4";
  make_clip(source, {.width = 160, .height = 120, .seconds = 0.1});
  for (const char* name : {"-y.mp4", "concat:x|y.mp4", "a b 'c'.mp4"}) {
    std::filesystem::copy_file(source, dir / name);
    VideoItem item = probe_ok(dir / name);
    EXPECT_EQ(item.width, 160u) << name;
    EXPECT_EQ(item.file_name, name);
  }
  EXPECT_EQ(tool_file_argument("-y.mp4"), "./-y.mp4");
  EXPECT_EQ(tool_file_argument("concat:x|y.mp4"), "./concat:x|y.mp4");
  EXPECT_EQ(tool_file_argument("/clips/-y.mp4"), "/clips/-y.mp4");
  EXPECT_EQ(ffprobe_arguments("/c/x.mp4"),
            (std::vector<std::string>{"-v", "quiet", "-print_format", "json", "-show_format",
                                      "-show_streams", "/c/x.mp4"}));
}

// size_bytes must be the link target's size, while file_name stays the link's own name. Width 320
// is make_clip's default.
TEST(ProbeVideo, SizeFollowsSymbolicLinks) {
  TempDir dir;
  auto clip = dir / "clip.mp4";
  make_clip(clip, {.seconds = 0.1});
  std::filesystem::create_symlink(clip, dir / "link.mp4");
  VideoItem item = probe_ok(dir / "link.mp4");
  EXPECT_EQ(item.size_bytes, std::filesystem::file_size(clip));
  EXPECT_EQ(item.file_name, "link.mp4");
  EXPECT_EQ(item.width, 320u);
}

// Unreadable content is not an error. The item must equal item_from_probe of an empty document
// with the same path, the size 19 (the length of the text written), the same id and the same URL.
TEST(ProbeVideo, FileFfprobeCannotReadStillGivesAnItemWithDefaults) {
  TempDir dir;
  auto broken = dir / "broken.mov";
  write_file(broken, "this is not a video");
  VideoItem item = probe_ok(broken);
  // Exactly the item of a document that says nothing (its defaults are
  // checked one by one on canned documents).
  EXPECT_EQ(item, item_from_probe(Json(), broken, 19, "v0001", "http://127.0.0.1:9/video/v0001"));
  EXPECT_EQ(item.width, 1920u);
  EXPECT_EQ(item.fps, 30);
  EXPECT_EQ(item.file_name, "broken.mov");
  // An empty file and a folder are no different.
  write_file(dir / "empty.mp4", "");
  EXPECT_EQ(probe_ok(dir / "empty.mp4").width, 1920u);
  std::filesystem::create_directory(dir / "folder.mp4");
  EXPECT_EQ(probe_ok(dir / "folder.mp4").fps, 30);
}

// Eight threads probe the two clips alternately, thread i taking clip i % 2. Each result must
// equal the single-call item for its clip, and the two expected items must differ, so any mix-up
// between concurrent calls shows.
TEST(ProbeVideo, CallsOnSeveralThreadsAtOnceGiveTheItemsOfSingleCalls) {
  TempDir dir;
  const std::filesystem::path clips[] = {dir / "a.mp4", dir / "b.mp4"};
  make_clip(clips[0], {.width = 160, .height = 120, .fps = 60, .seconds = 0.1});
  make_clip(clips[1], {.width = 120, .height = 160, .seconds = 0.1, .audio = true});
  const VideoItem expected[] = {probe_ok(clips[0]), probe_ok(clips[1])};
  std::vector<VideoItem> got(8);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < got.size(); ++i) {
    // Each thread writes only its own slot, got[i], so no lock is needed. i is captured by value
    // because the loop variable changes.
    workers.emplace_back([&, i] { got[i] = probe_ok(clips[i % 2]); });
  }
  for (auto& worker : workers) worker.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i % 2]) << i;
  EXPECT_NE(expected[0], expected[1]);
}

// Problems with the file are reported as "Erro ao ler arquivo:" plus the system message, and a
// path below a regular file gives "Not a directory". A tool that cannot be started is reported as
// "Falha ao executar ffprobe:". probe_video_with takes the ffprobe path explicitly.
TEST(ProbeVideo, FailsOnlyWhenThePathOrFfprobeIsMissing) {
  TempDir dir;
  auto missing = probe_video(dir / "missing.mp4", "v0001", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Erro ao ler arquivo: No such file or directory");

  write_file(dir / "file.txt", "x");
  auto under_a_file = probe_video(dir / "file.txt" / "clip.mp4", "v0001", "");
  ASSERT_FALSE(under_a_file.ok());
  EXPECT_EQ(under_a_file.error(), "Erro ao ler arquivo: Not a directory");

  auto clip = dir / "clip.mp4";
  make_clip(clip, {.seconds = 0.1});
  auto no_tool = probe_video_with((dir / "no-ffprobe").string(), clip, "v0001", "");
  ASSERT_FALSE(no_tool.ok());
  EXPECT_EQ(no_tool.error(), "Falha ao executar ffprobe: No such file or directory");

  // The file is looked at before ffprobe: a missing file reports the file.
  auto both = probe_video_with((dir / "no-ffprobe").string(), dir / "missing.mp4", "v0001", "");
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error(), "Erro ao ler arquivo: No such file or directory");
}

}  // namespace
}  // namespace zarvel
