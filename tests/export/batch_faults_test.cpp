// Batches under outside faults: an ffmpeg killed by someone else, a
// destination that fills up, a destination removed while the batch runs.
#include <signal.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "batch_fixture.h"
#include "export/batch_worker.h"

namespace zarvel {
namespace {

using namespace std::chrono_literals;
using testing::BatchTest;
using testing::child_processes;
using testing::folder_names;
using testing::probe_output;
namespace fs = std::filesystem;

TEST_F(BatchTest, FfmpegKilledMidClipFailsThatClipOnly) {
  std::vector<VideoItem> videos;
  for (int i = 0; i < 3; ++i) {
    videos.push_back(add_clip(
        {"clip" + std::to_string(i) + ".mp4", {.width = 640, .height = 480, .seconds = 2}}));
  }
  // Once the workers run, kill -9 the first encoding ffmpeg that has been
  // running for a while (so it is in the middle of its clip).
  std::atomic<bool> workers_started{false};
  std::atomic<bool> batch_over{false};
  std::atomic<pid_t> killed{0};
  on_event_ = [&](std::string_view name, const Json&) {
    if (name == "batch-progress") workers_started = true;
  };
  std::thread killer([&] {
    std::map<pid_t, std::chrono::steady_clock::time_point> seen;
    while (!batch_over && killed == 0) {
      if (workers_started) {
        for (pid_t pid : child_processes("ffmpeg")) {
          auto [at, added] = seen.emplace(pid, std::chrono::steady_clock::now());
          if (!added && std::chrono::steady_clock::now() - at->second > 200ms) {
            ::kill(pid, SIGKILL);
            killed = pid;
            break;
          }
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  run(request(videos, "natural_nitido"));
  batch_over = true;
  killer.join();

  ASSERT_NE(killed.load(), 0) << "no ffmpeg lived long enough to be killed";
  Json d = done();
  EXPECT_EQ(d["exportedCount"], 2);
  EXPECT_EQ(d["failedCount"], 1);
  ASSERT_EQ(d["errors"].size(), 1u);
  const std::string error = d["errors"][0];
  EXPECT_NE(error.find(".mp4: erro durante a codificação"), std::string::npos) << error;
  EXPECT_EQ(d["cancelled"], false);
  auto names = folder_names(dest());
  EXPECT_EQ(names.size(), 2u);
  for (const auto& n : names) EXPECT_TRUE(probe_output(dest() / n).ok) << n;
  expect_no_leftovers();
}

TEST_F(BatchTest, DestinationThatFillsUpReportsFailuresAndNoPartialFile) {
  std::vector<VideoItem> videos;
  for (int i = 0; i < 4; ++i) {
    videos.push_back(add_clip(
        {"clip" + std::to_string(i) + ".mp4", {.width = 640, .height = 480, .seconds = 1}}));
  }
  fs::create_directories(dest());
  if (::mount("zarvel-test", dest().c_str(), "tmpfs", 0, "size=300k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                 << "): the full-disk case needs root or CAP_SYS_ADMIN";
  }
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dest()};

  run(request(videos, "frio_urbano"));

  Json d = done();
  EXPECT_GE(d["failedCount"].get<int>(), 1);
  EXPECT_EQ(d["exportedCount"].get<int>() + d["failedCount"].get<int>(), 4);
  for (const auto& line : d["errors"]) {
    EXPECT_TRUE(line.get<std::string>().starts_with("clip")) << line;
  }
  // Whatever carries a final name is a whole, playable file.
  auto names = folder_names(dest());
  EXPECT_EQ(names.size(), d["exportedCount"].get<std::size_t>());
  for (const auto& n : names) {
    auto out = probe_output(dest() / n);
    EXPECT_TRUE(out.ok) << n;
    EXPECT_TRUE(out.fast_start) << n;
    EXPECT_NEAR(out.duration, 1.0, 0.1) << n;
  }
  expect_no_leftovers();
}

TEST_F(BatchTest, DestinationRemovedMidBatchReportsFailures) {
  std::vector<VideoItem> videos;
  for (int i = 0; i < 5; ++i) {
    videos.push_back(add_clip({"clip" + std::to_string(i) + ".mp4", {.seconds = 0.5}}));
  }
  on_event_ = [this](std::string_view name, const Json& payload) {
    if (name == "batch-progress" && payload["currentIndex"] == 1) {
      std::error_code ignored;
      fs::remove_all(dest(), ignored);
    }
  };
  run(request(videos));

  Json d = done();
  EXPECT_EQ(d["cancelled"], false);
  EXPECT_GE(d["exportedCount"].get<int>(), 1);
  EXPECT_GE(d["failedCount"].get<int>(), 1);
  EXPECT_EQ(d["exportedCount"].get<int>() + d["failedCount"].get<int>(), 5);
  EXPECT_EQ(d["errors"].size(), d["failedCount"].get<std::size_t>());
  for (const auto& line : d["errors"]) {
    EXPECT_TRUE(line.get<std::string>().starts_with("clip")) << line;
  }
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_TRUE(child_processes("ffmpeg").empty());
}

TEST_F(BatchTest, FileThatTookTheNameMeanwhileIsNeverReplaced) {
  std::vector<VideoItem> videos = {add_clip({"clip0.mp4", {.seconds = 1}})};
  // Another program writes zarvel000001.mp4 while the clip is encoded.
  std::atomic<bool> planted{false};
  on_event_ = [&](std::string_view name, const Json&) {
    if (name == "batch-progress" && !planted.exchange(true)) {
      testing::write_file(dest() / "zarvel000001.mp4", "precious");
    }
  };
  run(request(videos));

  Json d = done();
  EXPECT_EQ(d["exportedCount"], 0);
  EXPECT_EQ(d["failedCount"], 1);
  EXPECT_EQ(d["errors"], Json::array({"clip0.mp4: erro ao salvar arquivo (File exists)"}));
  EXPECT_EQ(testing::read_file(dest() / "zarvel000001.mp4"), "precious");
  expect_no_leftovers();
}

TEST_F(BatchTest, StaleTemporaryFilesOfAnEarlierBatchAreRemovedFirst) {
  fs::create_directories(dest());
  const std::vector<std::string> stale = {".zarvel000001.mp4.tmp.mp4",
                                          ".zarvel1234567.mp4.tmp.mp4"};
  for (const auto& name : stale) testing::write_file(dest() / name, "half an export");
  // Not ours to remove: names of other shapes, and a link (the link itself
  // would be removed, never what it names, but it is no file of ours).
  const std::vector<std::string> kept = {".zarvel.mp4.tmp.mp4", ".zarvel00000a.mp4.tmp.mp4",
                                         "zarvel000003.mp4.tmp.mp4", ".other.mp4.tmp.mp4"};
  for (const auto& name : kept) testing::write_file(dest() / name, "x");
  fs::create_symlink(dest() / ".other.mp4.tmp.mp4", dest() / ".zarvel000009.mp4.tmp.mp4");

  remove_stale_temporaries(dest());
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dest() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dest() / name)) << name;
  EXPECT_TRUE(fs::is_symlink(dest() / ".zarvel000009.mp4.tmp.mp4"));
}

}  // namespace
}  // namespace zarvel
