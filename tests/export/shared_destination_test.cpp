// Two batches exporting into the same folder at once, each in a process of
// its own (two windows of the same user): the second batch's start-up
// clean-up removes what crashed batches left, never the files a running
// batch is still writing, and the second batch numbers past the first.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "batch_fixture.h"
#include "batch_process.h"
#include "media/listing.h"

namespace zarvel {
namespace {

using testing::BatchTest;
using testing::probe_output;
using testing::read_file;
namespace fs = std::filesystem;

// Holds processes stopped (SIGSTOP) until it is destroyed.
class Paused {
 public:
  explicit Paused(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (pid_t pid : pids_) ::kill(pid, SIGSTOP);
  }
  ~Paused() { resume(); }
  void resume() {
    for (pid_t pid : pids_) ::kill(pid, SIGCONT);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

// The batch process, killed and reaped if the test leaves before it ended.
struct BatchProcess {
  pid_t pid = -1;
  int wait() {
    int status = -1;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) pid = -1;
    return status;
  }
  ~BatchProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait();
    }
  }
};

class SharedDestinationTest : public BatchTest {
 protected:
  // Starts a batch of `clips` 1280x720 clips in a process of its own and,
  // once two of its files are being written, holds it and its ffmpeg runs
  // where they are, so that they are certainly still writing while this
  // process does what it will.
  void start_first_batch_and_hold(int clips, double seconds) {
    std::vector<std::string> args = {BATCH_PROBE, dest().string()};
    for (int i = 0; i < clips; ++i) {
      args.push_back(add_clip({"first" + std::to_string(i) + ".mp4",
                               {.width = 1280, .height = 720, .fps = 30, .seconds = seconds}})
                         .path);
    }
    first_.pid = testing::spawn_program(args, -1, probe_log());
    ASSERT_GT(first_.pid, 0);
    ASSERT_TRUE(testing::wait_until([&] { return testing::growing_temporaries(dest()) >= 2; }))
        << read_file(probe_log());
    paused_.emplace(testing::processes_mentioning((root_ / "in" / "first").string()));
  }

  // Lets the first batch go on to its end; its "batch-done".
  Json finish_first_batch() {
    paused_.reset();
    first_.wait();
    return testing::last_batch_done(read_file(probe_log()));
  }

  fs::path probe_log() const { return root_ / "probe.log"; }

  BatchProcess first_;
  std::optional<Paused> paused_;
};

TEST_F(SharedDestinationTest, SecondBatchLeavesTheLiveFilesOfARunningBatchAlone) {
  ASSERT_NO_FATAL_FAILURE(start_first_batch_and_hold(2, 8));
  const std::vector<std::string> live = {".zarvel000001.mp4.tmp.mp4", ".zarvel000002.mp4.tmp.mp4"};
  for (const auto& name : live) ASSERT_TRUE(fs::exists(dest() / name)) << name;

  // What a crashed batch left, and an earlier export the second batch
  // numbers after (the first batch's names were fixed when it started).
  testing::write_file(dest() / ".zarvel000007.mp4.tmp.mp4", "half an export");
  testing::write_file(dest() / "zarvel000020.mp4", "an earlier export");
  std::vector<VideoItem> second;
  for (int i = 0; i < 2; ++i) {
    second.push_back(add_clip({"second" + std::to_string(i) + ".mp4", {.seconds = 1}}));
  }
  run(request(second));

  const Json summary = done();
  EXPECT_EQ(summary["exportedCount"], 2);
  EXPECT_EQ(summary["failedCount"], 0);
  EXPECT_FALSE(fs::exists(dest() / ".zarvel000007.mp4.tmp.mp4"));
  for (const auto& name : live) EXPECT_TRUE(fs::exists(dest() / name)) << name;

  const Json first_summary = finish_first_batch();
  EXPECT_EQ(first_summary["exportedCount"], 2) << first_summary;
  EXPECT_EQ(first_summary["failedCount"], 0);
  EXPECT_EQ(first_summary["errors"], Json::array());
  for (const auto& [name, seconds] : {std::pair{"zarvel000001.mp4", 8.0},
                                      {"zarvel000002.mp4", 8.0},
                                      {"zarvel000021.mp4", 1.0},
                                      {"zarvel000022.mp4", 1.0}}) {
    const auto out = probe_output(dest() / name);
    EXPECT_TRUE(out.ok) << name;
    EXPECT_NEAR(out.duration, seconds, 0.2) << name;
  }
  EXPECT_EQ(read_file(dest() / "zarvel000020.mp4"), "an earlier export");
  expect_no_leftovers();
}

class TwoBatchesTest : public SharedDestinationTest, public ::testing::WithParamInterface<int> {};

// Two windows, or two users sharing a folder, export into one empty folder:
// the second batch starts while the first writes, and must number past
// every clip of the first, those no worker has reached yet included.
TEST_P(TwoBatchesTest, BothExportEveryClipUnderNumbersOfTheirOwn) {
  const int clips = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_first_batch_and_hold(clips, 3));
  std::vector<VideoItem> second;
  for (int i = 0; i < clips; ++i) {
    second.push_back(add_clip({"second" + std::to_string(i) + ".mp4", {.seconds = 1}}));
  }
  run(request(second));

  const Json second_summary = done();
  EXPECT_EQ(second_summary["exportedCount"], clips);
  EXPECT_EQ(second_summary["errors"], Json::array());
  const Json first_summary = finish_first_batch();
  EXPECT_EQ(first_summary["exportedCount"], clips) << first_summary;
  EXPECT_EQ(first_summary["errors"], Json::array());

  std::vector<std::string> expected;
  for (int n = 1; n <= 2 * clips; ++n) expected.push_back(export_file_name(n));
  EXPECT_EQ(testing::folder_names(dest()), expected);
  for (int n = 1; n <= 2 * clips; ++n) {
    const fs::path file = dest() / export_file_name(n);
    EXPECT_TRUE(testing::decodes_cleanly(file)) << file;
    EXPECT_NEAR(probe_output(file).duration, n <= clips ? 3.0 : 1.0, 0.2) << file;
  }
  expect_no_leftovers();
}

// A clip that fails keeps its number until its batch ends: a batch that
// starts meanwhile numbers past it, so the first batch's later clips, and
// the failed number itself, stay its own.
TEST_F(SharedDestinationTest, AFailedClipsNumberStaysItsBatchsUntilTheBatchEnds) {
  VideoItem slow = add_clip({"slow.mp4", {.width = 1280, .height = 720, .seconds = 8}});
  VideoItem missing = add_clip({"missing.mp4", {.seconds = 1}});
  fs::remove(missing.path);  // its encode fails at once
  sources_.erase(missing.path);
  std::thread first([&] { run(request({slow, missing})); });
  auto failed_while_writing = [&] {
    for (const auto& event : progress_events()) {
      if (event.payload["currentIndex"] == 1 && testing::growing_temporaries(dest()) == 1) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(testing::wait_until(failed_while_writing));
  // The first batch certainly runs on while the second one starts and ends.
  std::optional<Paused> held(testing::processes_mentioning((root_ / "in" / "slow").string()));

  testing::EventRecorder second;
  run_batch(second.sink(), request({add_clip({"second.mp4", {.seconds = 1}})}),
            std::make_shared<std::atomic<bool>>(false), {});
  held.reset();
  first.join();

  const auto second_done = second.named("batch-done");
  ASSERT_EQ(second_done.size(), 1u);
  EXPECT_EQ(second_done[0].payload["exportedCount"], 1);
  const Json first_done = done();
  EXPECT_EQ(first_done["exportedCount"], 1);
  EXPECT_EQ(first_done["failedCount"], 1);
  EXPECT_EQ(testing::folder_names(dest()),
            (std::vector<std::string>{"zarvel000001.mp4", "zarvel000003.mp4"}));
  EXPECT_NEAR(probe_output(dest() / "zarvel000001.mp4").duration, 8.0, 0.2);
  EXPECT_NEAR(probe_output(dest() / "zarvel000003.mp4").duration, 1.0, 0.2);
  expect_no_leftovers();
}

INSTANTIATE_TEST_SUITE_P(SharedDestination, TwoBatchesTest, ::testing::Values(2, 3),
                         [](const auto& clips) { return std::to_string(clips.param) + "Clips"; });

}  // namespace
}  // namespace zarvel
