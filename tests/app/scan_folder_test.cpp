// scan_folder through the command path, with the real ffprobe on generated
// folders. Where a probe must fail or be slow, a wrapper around the real probe
// does it for chosen files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "app/commands/scan_folder.h"
#include "command_driver.h"
#include "export/batch_plan.h"
#include "media/probe.h"
#include "support/test_support.h"

namespace zarvel::testing {
namespace {

namespace fs = std::filesystem;

const std::string kStreams = "HTTP/1.1 206 Partial Content";
const std::string kGone = "HTTP/1.1 404 Not Found";

Json scan(CommandDriver& driver, const fs::path& dir) {
  return driver.call("scan_folder", json_text(Json{{"path", dir.string()}}));
}

std::vector<std::string> ids_of(const Json& answer) {
  std::vector<std::string> ids;
  for (const Json& item : answer["ok"]) ids.push_back(item["id"]);
  return ids;
}

std::vector<std::string> map_ids(AppState& state) {
  std::vector<std::string> ids;
  auto videos = state.videos.lock();
  for (auto& [id, item] : **videos) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The real probe, failing for files whose name starts with "broken".
ProbeFunction failing_for_broken() {
  return [](const fs::path& path, std::string id, std::string url) -> Result<VideoItem> {
    if (path.filename().string().starts_with("broken")) return fail("Erro ao ler arquivo: x");
    return probe_video(path, std::move(id), std::move(url));
  };
}

TEST(ScanFolder, MediaIdsAndWorkerCount) {
  EXPECT_EQ(media_id(0), "v0001");
  EXPECT_EQ(media_id(11), "v0012");
  EXPECT_EQ(media_id(9998), "v9999");
  EXPECT_EQ(media_id(9999), "v10000");
  struct Case {
    std::uint64_t processors;
    std::size_t jobs, workers;
  } cases[] = {{12, 20, 8}, {12, 2, 2}, {1, 2, 2}, {1, 20, 2}, {4, 20, 4},
               {64, 1, 1},  {0, 5, 2},  {4, 0, 1}, {8, 8, 8},  {9, 100, 8}};
  for (auto c : cases) {
    EXPECT_EQ(scan_worker_count(c.processors, c.jobs), c.workers)
        << c.processors << " processors, " << c.jobs << " jobs";
  }
}

TEST(ScanFolder, AFailedProbeLeavesAGapAndItsIdRegistered) {
  CommandDriver driver;
  driver.tools.probe = failing_for_broken();
  TempDir dir;
  make_clip(dir / "a.mp4");
  make_clip(dir / "broken.mp4");
  make_clip(dir / "c.MOV");
  write_file(dir / "notes.txt", "not a video");
  Json answer = scan(driver, dir.path());
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(ids_of(answer), (std::vector<std::string>{"v0001", "v0003"}));
  EXPECT_EQ(answer["ok"][0]["fileName"], "a.mp4");
  EXPECT_EQ(answer["ok"][1]["fileName"], "c.MOV");
  EXPECT_EQ(answer["ok"][1]["streamUrl"], driver.state->server.stream_url("v0003"));
  EXPECT_EQ(map_ids(*driver.state), (std::vector<std::string>{"v0001", "v0003"}));
  for (const char* id : {"v0001", "v0002", "v0003"}) {
    EXPECT_EQ(stream_status(*driver.state, id), kStreams) << id;
  }
  EXPECT_EQ(stream_status(*driver.state, "v0004"), kGone);
}

TEST(ScanFolder, WhenEveryProbeFailsThePreviousImportsMapStays) {
  CommandDriver driver;
  driver.tools.probe = failing_for_broken();
  TempDir first, second;
  make_clip(first / "a.mp4");
  make_clip(first / "b.mp4");
  make_clip(second / "broken.mp4");
  ASSERT_TRUE(scan(driver, first.path()).contains("ok"));
  EXPECT_EQ(scan(driver, second.path()), err("Não foi possível ler os vídeos desta pasta."));
  EXPECT_EQ(map_ids(*driver.state), (std::vector<std::string>{"v0001", "v0002"}));
  // The registry holds this scan's ids only: v0001 is now the broken file.
  EXPECT_EQ(stream_status(*driver.state, "v0001"), kStreams);
  EXPECT_EQ(stream_status(*driver.state, "v0002"), kGone);
  // analyze_video still works on the previous import's item.
  Json analysis = driver.call("analyze_video", R"({"id": "v0002"})");
  ASSERT_TRUE(analysis.contains("ok")) << analysis.dump();
}

TEST(ScanFolder, FoldersThatGiveNothingChangeNothing) {
  CommandDriver driver;
  TempDir videos, no_videos;
  make_clip(videos / "a.mp4");
  write_file(no_videos / "a.txt", "x");
  write_file(no_videos / ".hidden.mp4", "x");
  fs::create_directory(no_videos / "sub.mp4");
  ASSERT_TRUE(scan(driver, videos.path()).contains("ok"));

  struct Case {
    std::string path, answer;
  } cases[] = {
      {no_videos.path().string(), "Nenhum vídeo encontrado nesta pasta (.mp4, .mov, .m4v, .mkv)."},
      {(videos / "a.mp4").string(), "Pasta de origem inválida."},
      {(videos / "missing").string(), "Pasta de origem inválida."},
      {"", "Pasta de origem inválida."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(driver.call("scan_folder", json_text(Json{{"path", c.path}})), err(c.answer))
        << "[" << c.path << "]";
    EXPECT_EQ(stream_status(*driver.state, "v0001"), kStreams) << c.path;
    EXPECT_EQ(map_ids(*driver.state), (std::vector<std::string>{"v0001"}));
  }
}

TEST(ScanFolder, ALinkToAFolderIsAFolder) {
  CommandDriver driver;
  TempDir dir, links;
  make_clip(dir / "a.mp4");
  fs::create_directory_symlink(dir.path(), links / "link");
  Json answer = scan(driver, links / "link");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"][0]["path"], (links / "link" / "a.mp4").string());
}

TEST(ScanFolder, TheSameFolderTwiceGivesTheSameIdsAndReplacesTheMap) {
  CommandDriver driver;
  TempDir dir;
  make_clip(dir / "a.mp4");
  make_clip(dir / "b.mp4");
  Json first = scan(driver, dir.path());
  ASSERT_TRUE(first.contains("ok"));
  fs::remove(dir / "a.mp4");
  make_clip(dir / "c.mp4");
  Json second = scan(driver, dir.path());
  EXPECT_EQ(ids_of(first), ids_of(second));
  EXPECT_EQ(second["ok"][0]["fileName"], "b.mp4");
  auto videos = driver.state->videos.lock();
  EXPECT_EQ((**videos)["v0001"].file_name, "b.mp4");
  EXPECT_EQ((**videos)["v0002"].file_name, "c.mp4");
}

TEST(ScanFolder, ProbesFinishingOutOfOrderAnswerInListingOrder) {
  CommandDriver driver;
  TempDir dir;
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4"}) make_clip(dir / name);
  std::atomic<bool> all_registered_first{true};
  std::string last_id = "v0005";
  driver.tools.probe = [&](const fs::path& path, std::string id,
                           std::string url) -> Result<VideoItem> {
    // Every file is registered before the first probe starts.
    if (stream_status(*driver.state, last_id) != kStreams) all_registered_first = false;
    // The first files take longest, so they finish last.
    int index = std::stoi(id.substr(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300 - 50 * index));
    return probe_video(path, std::move(id), std::move(url));
  };
  Json answer = scan(driver, dir.path());
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(ids_of(answer),
            (std::vector<std::string>{"v0001", "v0002", "v0003", "v0004", "v0005"}));
  EXPECT_EQ(answer["ok"][4]["fileName"], "e.mp4");
  EXPECT_TRUE(all_registered_first);
}

// Probes that hold until the test lets one of them go, counting how many are
// inside at once.
class HeldProbes {
 public:
  ProbeFunction probe() {
    return [this](const fs::path&, std::string id, std::string url) -> Result<VideoItem> {
      std::unique_lock lock(mutex_);
      most_ = std::max(most_, ++inside_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return releases_ > 0; });
      --releases_;
      --inside_;
      changed_.notify_all();
      VideoItem item;
      item.id = std::move(id);
      item.stream_url = std::move(url);
      return item;
    };
  }
  // Waits until every probe let go has left and at least `count` are inside;
  // false when they never come (the scan started fewer workers).
  bool wait_until_inside(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1),
                             [&] { return releases_ == 0 && inside_ >= count; });
  }
  void release(std::size_t count) {
    std::lock_guard lock(mutex_);
    releases_ += count;
    changed_.notify_all();
  }
  std::size_t most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t inside_ = 0, most_ = 0, releases_ = 0;
};

TEST(ScanFolder, ProbesRunOnExactlyThePlannedNumberOfWorkers) {
  // More files than the pool's largest size, so only the plan bounds it.
  constexpr std::size_t kFiles = 20;
  const std::size_t planned = scan_worker_count(available_processors(), kFiles);
  ASSERT_GE(planned, 2u);
  ASSERT_LE(planned, 8u);
  CommandDriver driver;
  TempDir dir;
  for (std::size_t i = 0; i < kFiles; ++i) write_file(dir / (media_id(i) + ".mp4"), "x");
  HeldProbes held;
  driver.tools.probe = held.probe();
  std::thread scanner([&] { EXPECT_TRUE(scan(driver, dir.path()).contains("ok")); });

  // Let the probes go one at a time, each once every worker that still has a
  // file is inside: a worker more than planned shows up as one probe too
  // many while the others are held, a worker less as a pool never filled.
  for (std::size_t done = 0; done < kFiles; ++done) {
    const std::size_t busy = std::min(planned, kFiles - done);
    if (!held.wait_until_inside(busy)) {
      ADD_FAILURE() << "never " << busy << " probes at once after " << done << " ended";
      held.release(kFiles);
      break;
    }
    held.release(1);
  }
  scanner.join();
  EXPECT_EQ(held.most(), planned);
}

TEST(ScanFolder, ABrokenMapStillAnswersTheList) {
  CommandDriver driver;
  TempDir dir;
  make_clip(dir / "a.mp4");
  try {
    auto held = driver.state->videos.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  Json answer = scan(driver, dir.path());
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(ids_of(answer), (std::vector<std::string>{"v0001"}));
  EXPECT_EQ(driver.call("analyze_video", R"({"id": "v0001"})"), err("Erro interno de estado."));
}

}  // namespace
}  // namespace zarvel::testing
