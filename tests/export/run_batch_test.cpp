#include "export/run_batch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "batch_fixture.h"
#include "export/batch_plan.h"
#include "export/memory.h"
#include "fake_ffmpeg.h"
#include "media/probe.h"
#include "media/tools.h"
#include "stream/media_server.h"

namespace zarvel {
namespace {

using namespace std::chrono_literals;
using testing::BatchTest;
using testing::child_processes;
using testing::folder_names;
using testing::probe_output;
using testing::SourceClip;
namespace fs = std::filesystem;

TEST_F(BatchTest, ExportsEveryClipGradedSlowedAndNumberedAfterTheFolder) {
  fs::create_directories(dest());
  testing::write_file(dest() / "zarvel000006.mp4", "an earlier export");
  testing::write_file(dest() / ".zarvel000040.mp4.tmp.mp4", "hidden: never counted");

  std::vector<VideoItem> videos = {
      add_clip({"a_30.mp4", {.fps = 30, .seconds = 0.5, .audio = true}}),
      add_clip({"b_60.mov", {.fps = 60, .seconds = 0.5}}),
      add_clip({"c_120.mp4", {.fps = 120, .seconds = 0.5}}),
      add_clip({"d_big.mp4", {.width = 1600, .height = 1200, .fps = 30, .seconds = 0.3}}),
      add_clip({"e_already.mp4",
                {.fps = 120,
                 .seconds = 0.5,
                 .extra_output_args = {"-metadata", "comment=Zarvel slow-motion 50%"}}}),
  };
  ExportRequest req = request(videos, "auto");
  req.slow_all = true;
  // The throttle's clock: each reading 119 ms after the one before, just
  // short of the interval, so an unforced call right after an event must be
  // held back and the one after it let through. Every reading and every event
  // happen under the progress lock, so each event is paired with the reading
  // it was decided on.
  std::mutex clock_mutex;
  std::vector<ProgressClock::time_point> readings;
  std::vector<std::size_t> decided_at;  // per batch-progress, its reading
  BatchTools tools;
  tools.progress_clock = [&] {
    std::lock_guard lock(clock_mutex);
    readings.push_back(ProgressClock::time_point{} + 1h + readings.size() * 119ms);
    return readings.back();
  };
  on_event_ = [&](std::string_view name, const Json&) {
    std::lock_guard lock(clock_mutex);
    if (name == "batch-progress") decided_at.push_back(readings.size() - 1);
  };
  run(req, tools);

  struct Expected {
    const char* name;
    int width, height;
    const char* rate;
    double duration;
    bool marked;  // slowed here, or already slowed by an earlier export (the mark is kept)
  };
  ASSERT_EQ(videos[3].out_height, 1080u);
  ASSERT_TRUE(videos[4].already_slow);
  const Expected expected[] = {
      {"zarvel000007.mp4", 320, 240, "30/1", 0.5, false},
      {"zarvel000008.mp4", 320, 240, "30/1", 1.0, true},
      {"zarvel000009.mp4", 320, 240, "60/1", 1.0, true},
      {"zarvel000010.mp4", 1440, 1080, "30/1", 0.3, false},
      {"zarvel000011.mp4", 320, 240, "30/1", 0.5, true},
  };
  std::uint64_t output_bytes = 0;
  std::uint64_t input_bytes = 0;
  for (const auto& v : videos) input_bytes += v.size_bytes;
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    auto out = probe_output(dest() / e.name);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.codec, "h264");
    EXPECT_NE(out.format.find("mp4"), std::string::npos);
    EXPECT_EQ(out.video_streams, 1);
    EXPECT_EQ(out.audio_streams, 0);
    EXPECT_TRUE(out.fast_start);
    EXPECT_EQ(out.width, e.width);
    EXPECT_EQ(out.height, e.height);
    EXPECT_LE(std::min(out.width, out.height), 1080);
    EXPECT_EQ(out.frame_rate, e.rate);
    EXPECT_NEAR(out.duration, e.duration, 0.1);
    EXPECT_EQ(out.comment, e.marked ? "Zarvel slow-motion 50%" : "");
    // A later scan of the folder knows the slowed files by their mark.
    auto again = probe_video(dest() / e.name, "v0001", "");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->already_slow, e.marked);
    EXPECT_EQ(again->slow_source, e.marked ? "zarvel" : "");
    output_bytes += fs::file_size(dest() / e.name);
  }
  EXPECT_EQ(testing::read_file(dest() / "zarvel000006.mp4"), "an earlier export");
  fs::remove(dest() / ".zarvel000040.mp4.tmp.mp4");
  expect_no_leftovers();

  Json d = done();
  EXPECT_EQ(d["exportedCount"], 5);
  EXPECT_EQ(d["failedCount"], 0);
  EXPECT_EQ(d["cancelled"], false);
  EXPECT_GT(d["elapsedSec"].get<double>(), 0.0);
  EXPECT_EQ(d["totalInputBytes"], input_bytes);
  EXPECT_EQ(d["totalOutputBytes"], output_bytes);
  EXPECT_EQ(d["destDir"], dest().string());
  EXPECT_EQ(d["errors"], Json::array());
  EXPECT_EQ(d["slowEnabled"], true);
  EXPECT_EQ(d["slowAppliedCount"], 2);
  EXPECT_EQ(d["slowAlreadyCount"], 1);
  EXPECT_EQ(d["slowLowFpsCount"], 2);

  // The events: the first before any clip, a start and an end for every
  // clip, unforced ones at most every 120 ms, batch-done last and once.
  auto events = progress_events();
  ASSERT_GE(events.size(), 11u);
  ASSERT_EQ(decided_at.size(), events.size());
  const WorkerPlan plan = plan_workers(available_processors(), VideoEncoder::kX264,
                                       memory_worker_cap(installed_memory_bytes()), 5);
  const std::string label = batch_encoder_label(VideoEncoder::kX264, plan.workers);
  const std::string stage = "Modo Turbo GPU + CPU · " + std::to_string(plan.workers) +
                            " vídeo(s) simultâneo(s) · 1080p · sem áudio · slow-motion 50% em 2 "
                            "de 5 · Médio";
  EXPECT_EQ(d["encoderLabel"], label);
  EXPECT_EQ(events.front().text,
            R"({"currentIndex":0,"totalFiles":5,"currentFileName":"Finalizando...",)"
            R"("outputFileName":"—","filePercent":99.5,"overallPercent":0.0,)"
            R"("speedLabel":"Acelerando GPU...","encoderLabel":")" +
                label + R"(","inputBytesDone":0,"outputBytesDone":0,"stage":")" + stage +
                R"(","activeWorkers":0})");

  std::uint64_t last_index = 0;
  std::uint64_t starts = 0;
  std::uint64_t last_active = 0;
  for (std::size_t i = 1; i < events.size(); ++i) {
    const Json& p = events[i].payload;
    const std::uint64_t index = p["currentIndex"];
    const std::uint64_t active = p["activeWorkers"];
    EXPECT_TRUE(index == last_index || index == last_index + 1) << events[i].text;
    EXPECT_LE(active, plan.workers);
    EXPECT_EQ(p["stage"], stage);
    const bool started = index == last_index && active == last_active + 1;
    const bool ended = index == last_index + 1;
    starts += started ? 1 : 0;
    if (!started && !ended) {
      // An unforced event: 120 ms or more after whatever event came before it.
      EXPECT_GE(readings[decided_at[i]] - readings[decided_at[i - 1]], 120ms) << events[i].text;
    }
    last_index = index;
    last_active = active;
  }
  EXPECT_EQ(starts, 5u);
  EXPECT_EQ(last_index, 5u);
  // Every reading that sent nothing was an unforced call held back: less
  // than 120 ms after the event before it. Each clip's last progress report
  // has its time, so there is at least one.
  std::size_t held_back = 0;
  for (std::size_t r = decided_at.front() + 1, e = 0; r < readings.size(); ++r) {
    if (e + 1 < decided_at.size() && decided_at[e + 1] == r) {
      ++e;
      continue;
    }
    ++held_back;
    EXPECT_LT(readings[r] - readings[decided_at[e]], 120ms) << "reading " << r;
  }
  EXPECT_GE(held_back, 1u);
  EXPECT_EQ(events.back().payload["overallPercent"], 99.9);
  EXPECT_EQ(events.back().payload["currentFileName"], "Finalizando...");
}

TEST_F(BatchTest, ClipThatCannotBeDecodedFailsAndKeepsItsNumber) {
  VideoItem first = add_clip({"first.mp4", {.seconds = 0.3}});
  fs::path broken_path = root_ / "in" / "broken.mp4";
  testing::write_file(broken_path, std::string(4096, 'x'));
  VideoItem broken = add_source(broken_path);
  VideoItem last = add_clip({"last.mp4", {.seconds = 0.3}});
  run(request({first, broken, last}, "dramatico"));

  EXPECT_EQ(folder_names(dest()),
            (std::vector<std::string>{"zarvel000001.mp4", "zarvel000003.mp4"}));
  expect_no_leftovers();
  Json d = done();
  EXPECT_EQ(d["exportedCount"], 2);
  EXPECT_EQ(d["failedCount"], 1);
  ASSERT_EQ(d["errors"].size(), 1u);
  const std::string error = d["errors"][0];
  EXPECT_TRUE(error.starts_with("broken.mp4: erro durante a codificação (")) << error;
  EXPECT_EQ(d["totalInputBytes"], first.size_bytes + last.size_bytes);
  EXPECT_EQ(d["slowLowFpsCount"], 2);
  EXPECT_EQ(d["slowAppliedCount"], 0);
}

// Older cameras write Latin-1 names: the item's path is text with U+FFFD and
// names no file; the batch reads the path the scan registered for the id.
TEST_F(BatchTest, ClipWithANameThatIsNotUtf8ExportsThroughItsRegisteredPath) {
  const fs::path real = root_ / "in" / "largada\xe9 \xc0.mp4";
  fs::create_directories(real.parent_path());
  testing::make_clip(real, {.seconds = 0.4});
  VideoItem latin = add_source(real);
  ASSERT_NE(latin.path, real.native());
  VideoItem plain = add_clip({"plain.mp4", {.seconds = 0.3}});

  auto server = MediaServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  server->register_media(latin.id, real);
  server->register_media(plain.id, root_ / "in" / "plain.mp4");
  BatchTools tools;
  tools.registered_path = [server = *server](std::string_view id) {
    return server.registered_path(id);
  };
  run(request({latin, plain}, "auto"), tools);

  Json d = done();
  EXPECT_EQ(d["exportedCount"], 2) << json_text(d);
  EXPECT_EQ(d["failedCount"], 0);
  EXPECT_EQ(d["totalInputBytes"], latin.size_bytes + plain.size_bytes);
  EXPECT_EQ(folder_names(dest()),
            (std::vector<std::string>{"zarvel000001.mp4", "zarvel000002.mp4"}));
  for (const char* name : {"zarvel000001.mp4", "zarvel000002.mp4"}) {
    auto out = probe_output(dest() / name);
    EXPECT_TRUE(out.ok) << name;
    EXPECT_EQ(out.codec, "h264") << name;
    EXPECT_EQ(testing::run_program({"ffmpeg", "-v", "error", "-xerror", "-i",
                                    (dest() / name).string(), "-f", "null", "-"}),
              0)
        << name;
  }
  expect_no_leftovers();
}

TEST_F(BatchTest, DestinationThatCannotBeCreatedEndsAtOnce) {
  VideoItem a = add_clip({"a.mp4", {.seconds = 0.2}});
  testing::write_file(root_ / "exports", "a file where the folder should go");
  ExportRequest req = request({a, a, a});
  req.slow_all = true;
  run(req);

  auto events = recorder_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "batch-done");
  EXPECT_EQ(events[0].text,
            R"({"exportedCount":0,"failedCount":3,"cancelled":false,"elapsedSec":0.0,)"
            R"("totalInputBytes":0,"totalOutputBytes":0,"destDir":")" +
                dest().string() +
                R"(","encoderLabel":"","errors":["Não foi possível criar pasta de destino: )"
                R"(Not a directory"],"slowEnabled":true,"slowAppliedCount":0,)"
                R"("slowAlreadyCount":0,"slowLowFpsCount":0,"renamed":[]})");

  // A destination that is an existing file.
  recorder_ = {};
  req.dest_dir = (root_ / "exports").string();
  run(req);
  EXPECT_EQ(done()["errors"],
            Json::array({"Não foi possível criar pasta de destino: Not a directory"}));
  EXPECT_EQ(recorder_.events().size(), 1u);

  // An empty destination would mean the working folder: refused the same way.
  recorder_ = {};
  req.dest_dir = "";
  run(req);
  EXPECT_EQ(done()["errors"],
            Json::array({"Não foi possível criar pasta de destino: No such file or directory"}));
}

TEST_F(BatchTest, EmptyRequestSendsOneProgressAndAnEmptyDone) {
  run(request({}));
  auto events = recorder_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["totalFiles"], 0);
  EXPECT_EQ(events[0].payload["overallPercent"], 0.0f);
  EXPECT_EQ(events[0].payload["encoderLabel"], "CPU otimizada (x264)");
  Json d = done();
  EXPECT_EQ(d["exportedCount"], 0);
  EXPECT_EQ(d["failedCount"], 0);
  EXPECT_EQ(d["cancelled"], false);
  EXPECT_TRUE(fs::is_directory(dest()));
}

TEST_F(BatchTest, CancelBeforeTheWorkersStartCountsNothing) {
  VideoItem a = add_clip({"a.mp4", {.seconds = 0.2}});
  cancel_->store(true);
  run(request({a, a}));
  EXPECT_EQ(progress_events().size(), 1u);
  Json d = done();
  EXPECT_EQ(d["cancelled"], true);
  EXPECT_EQ(d["exportedCount"], 0);
  EXPECT_EQ(d["failedCount"], 0);
  EXPECT_TRUE(folder_names(dest()).empty());
  expect_no_leftovers();
}

TEST_F(BatchTest, CancelMidBatchKillsFfmpegAndLeavesOnlyFinishedFiles) {
  std::vector<VideoItem> videos;
  for (int i = 0; i < 6; ++i) {
    videos.push_back(add_clip({"clip" + std::to_string(i) + ".mp4", {.seconds = 1}}));
  }
  // Cancel as soon as the first clip has ended.
  on_event_ = [this](std::string_view name, const Json& payload) {
    if (name == "batch-progress" && payload["currentIndex"] == 1) cancel_->store(true);
  };
  run(request(videos));

  Json d = done();
  EXPECT_EQ(d["cancelled"], true);
  const std::uint64_t exported = d["exportedCount"];
  EXPECT_GE(exported, 1u);
  EXPECT_LT(exported + d["failedCount"].get<std::uint64_t>(), 6u);
  EXPECT_EQ(d["errors"], Json::array());
  auto names = folder_names(dest());
  EXPECT_EQ(names.size(), exported);
  for (const auto& name : names) EXPECT_TRUE(probe_output(dest() / name).ok) << name;
  expect_no_leftovers();
}

// Names made in a folder from now on (created, or moved in).
class FolderCreations {
 public:
  explicit FolderCreations(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_TRUE(fd_.valid());
    EXPECT_GE(::inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  }
  std::vector<std::string> names() {
    std::vector<std::string> made;
    alignas(inotify_event) char buffer[65536];
    ssize_t got;
    while ((got = ::read(fd_.get(), buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) made.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return made;
  }

 private:
  UniqueFd fd_;
};

// The automatic look measures each clip before its encode. A cancel that
// comes while a worker measures must not be followed by that clip's file and
// encode: the stand-in analysis holds every worker until the cancel is set.
TEST_F(BatchTest, CancelDuringTheAutomaticAnalysisStartsNoEncodeAndMakesNoFile) {
  std::vector<VideoItem> videos;
  for (int i = 0; i < 4; ++i) {
    videos.push_back(add_clip({"clip" + std::to_string(i) + ".mp4", {.seconds = 0.2}}));
  }
  const fs::path bin = root_ / "bin";
  const fs::path side = root_ / "side";
  fs::create_directories(bin);
  fs::create_directories(side);
  const auto fake = testing::write_fake_ffmpeg(bin, "side='" + side.string() + R"sh('
if has_arg h264_videotoolbox; then exit 1; fi
case "$ARGS" in *signalstats*)
  : > "$side/measuring"
  while [ ! -e "$side/release" ]; do sleep 0.01; done
  exit 0;;
esac
exit 1)sh");
  fs::create_directories(dest());
  FolderCreations created(dest());

  std::thread batch(
      [&] { run(request(videos, "auto"), BatchTools{[fake] { return fake.string(); }}); });
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(side / "measuring"); }));
  cancel_->store(true);
  testing::write_file(side / "release", "");
  batch.join();

  Json d = done();
  EXPECT_EQ(d["cancelled"], true);
  EXPECT_EQ(d["exportedCount"], 0);
  EXPECT_EQ(d["failedCount"], 0);
  EXPECT_EQ(d["errors"], Json::array());
  // The encoder test and the analyses ran; no encode.
  auto runs = testing::fake_ffmpeg_runs(bin);
  ASSERT_GE(runs.size(), 2u);
  for (const auto& r : runs) {
    EXPECT_EQ(std::count(r.begin(), r.end(), "-progress"), 0) << "an encode was started";
  }
  // The only files made are those the batch holds for its numbers from its
  // start, before any worker runs; they are gone with the batch.
  EXPECT_EQ(created.names(),
            (std::vector<std::string>{".zarvel000001.mp4.tmp.mp4", ".zarvel000002.mp4.tmp.mp4",
                                      ".zarvel000003.mp4.tmp.mp4", ".zarvel000004.mp4.tmp.mp4"}));
  EXPECT_EQ(folder_names(dest()), std::vector<std::string>{});
  expect_no_leftovers();
}

TEST_F(BatchTest, FinalNameTakenByAFolderSendsTheClipToTheNextFreeNumber) {
  VideoItem a = add_clip({"a.mp4", {.seconds = 0.3}});
  VideoItem b = add_clip({"b.mp4", {.seconds = 0.3}});
  // Names are fixed before the first event: a folder now takes the first.
  on_event_ = [this](std::string_view, const Json& payload) {
    if (payload.value("currentIndex", 1) == 0)
      fs::create_directories(dest() / "zarvel000001.mp4" / "x");
  };
  run(request({a, b}));
  Json d = done();
  EXPECT_EQ(d["exportedCount"], 2);
  // Whatever took the name, it is never replaced; b holds its own number.
  EXPECT_EQ(d["errors"], Json::array());
  EXPECT_EQ(d["renamed"],
            Json::array({"a.mp4: salvo como zarvel000003.mp4 (zarvel000001.mp4 já existia)"}));
  EXPECT_TRUE(fs::is_directory(dest() / "zarvel000001.mp4" / "x"));
  EXPECT_TRUE(probe_output(dest() / "zarvel000002.mp4").ok);
  EXPECT_TRUE(probe_output(dest() / "zarvel000003.mp4").ok);
  expect_no_leftovers();
}

// The hardware encoder where it cannot exist: the fake passes the encoder
// test, fails hardware decoding with a marker and the hardware encoder, and
// hands libx264 runs to the real ffmpeg.
TEST_F(BatchTest, HardwareEncoderBatchFallsBackClipByClip) {
  VideoItem a = add_clip({"a.mp4", {.seconds = 0.3}});
  VideoItem b = add_clip({"b.mp4", {.fps = 60, .seconds = 0.3}});
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  const std::string real_ffmpeg = find_binary("ffmpeg");
  const auto fake = testing::write_fake_ffmpeg(bin, R"sh(
if has_arg null; then exit 0; fi
if has_arg -hwaccel; then echo "[h264 @ 0x2] hwaccel initialisation returned error" >&2; exit 1; fi
if has_arg h264_videotoolbox; then echo "Unknown encoder 'h264_videotoolbox'" >&2; exit 1; fi
exec )sh" + real_ffmpeg + R"sh( "$@")sh");
  ExportRequest req = request({a, b});
  req.size_mode = FileSizeMode::kHigh;
  run(req, BatchTools{[fake] { return fake.string(); }});

  Json d = done();
  EXPECT_EQ(d["exportedCount"], 2);
  EXPECT_EQ(d["encoderLabel"], "GPU Apple (VideoToolbox) · 2× paralelo");
  EXPECT_EQ(progress_events().front().payload["stage"],
            "Modo Turbo GPU + CPU · 2 vídeo(s) simultâneo(s) · 1080p · sem áudio · Alto");
  EXPECT_TRUE(probe_output(dest() / "zarvel000001.mp4").ok);
  EXPECT_TRUE(probe_output(dest() / "zarvel000002.mp4").ok);
  // The encoder test, then three rungs per clip.
  auto runs = testing::fake_ffmpeg_runs(bin);
  ASSERT_EQ(runs.size(), 7u);
  EXPECT_EQ(runs[0], encoder_test_args());
  int x264_runs = 0;
  for (const auto& r : runs) x264_runs += std::count(r.begin(), r.end(), "libx264");
  EXPECT_EQ(x264_runs, 2);
  expect_no_leftovers();
}

TEST_F(BatchTest, MissingFfmpegFailsEveryClipOnSoftware) {
  VideoItem a = add_clip({"a.mp4", {.seconds = 0.2}});
  const std::string missing = (root_ / "no-such-ffmpeg").string();
  run(request({a}), BatchTools{[missing] { return missing; }});
  Json d = done();
  EXPECT_EQ(d["encoderLabel"], "CPU otimizada (x264)");
  EXPECT_EQ(d["errors"],
            Json::array({"a.mp4: falha ao iniciar FFmpeg (No such file or directory)"}));
  EXPECT_TRUE(folder_names(dest()).empty());
}

TEST_F(BatchTest, InputByteTotalStopsAtTheLargestCountInsteadOfWrapping) {
  // sizeBytes comes from the page; two huge values must not add up to a
  // small total.
  VideoItem a = add_clip({"a.mp4", {.width = 160, .height = 120, .seconds = 0.2}});
  const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  a.size_bytes = largest - 1;
  run(request({a, a}));
  Json d = done();
  ASSERT_EQ(d["exportedCount"], 2);
  EXPECT_EQ(d["totalInputBytes"].get<std::uint64_t>(), largest);
  std::uint64_t previous = 0;
  for (const auto& event : progress_events()) {
    const auto bytes = event.payload["inputBytesDone"].get<std::uint64_t>();
    EXPECT_GE(bytes, previous);
    previous = bytes;
  }
}

}  // namespace
}  // namespace zarvel
