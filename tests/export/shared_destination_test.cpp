// Two batches exporting into the same folder at once, each in a process of
// its own (two windows of the same user): the second batch's start-up
// clean-up removes what crashed batches left, never the files a running
// batch is still writing.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "batch_fixture.h"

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

// The payload of the last event the batch process printed ("batch-done").
Json last_done(const std::string& log) {
  const std::string prefix = "batch-done ";
  const auto at = log.rfind(prefix);
  if (at == std::string::npos) return Json();
  const auto end = log.find('\n', at);
  auto payload = parse_json(log.substr(at + prefix.size(), end - at - prefix.size()));
  return payload ? *payload : Json();
}

TEST_F(BatchTest, SecondBatchLeavesTheLiveFilesOfARunningBatchAlone) {
  std::vector<std::string> probe_args = {BATCH_PROBE, dest().string()};
  for (int i = 0; i < 2; ++i) {
    probe_args.push_back(add_clip({"first" + std::to_string(i) + ".mp4",
                                   {.width = 1280, .height = 720, .fps = 30, .seconds = 8}})
                             .path);
  }
  const fs::path probe_log = root_ / "probe.log";
  BatchProcess first{testing::spawn_program(probe_args, -1, probe_log)};
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(testing::wait_until([&] { return testing::growing_temporaries(dest()) == 2; }))
      << read_file(probe_log);

  // Hold the first batch and its ffmpeg runs where they are, so that its two
  // files are certainly still being written while the second batch starts.
  Paused paused(testing::processes_mentioning((root_ / "in" / "first").string()));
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

  paused.resume();
  first.wait();
  const Json first_summary = last_done(read_file(probe_log));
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

}  // namespace
}  // namespace zarvel
