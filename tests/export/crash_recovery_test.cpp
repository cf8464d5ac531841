// A batch after an application that was killed mid-batch (kill -9): its
// ffmpeg children must be gone with it, and the next batch into the same
// folder must export clips that decode, never files two writers shared.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <thread>

#include "batch_fixture.h"
#include "batch_process.h"

namespace zarvel {
namespace {

using namespace std::chrono_literals;
using testing::BatchTest;
using testing::decodes_cleanly;
using testing::probe_output;
using testing::processes_mentioning;
using testing::read_file;
namespace fs = std::filesystem;

TEST_F(BatchTest, BatchAfterAKilledApplicationExportsClipsThatDecode) {
  std::vector<VideoItem> videos;
  std::vector<std::string> probe_args = {BATCH_PROBE, dest().string()};
  for (int i = 0; i < 2; ++i) {
    videos.push_back(add_clip({"clip" + std::to_string(i) + ".mp4",
                               {.width = 1280, .height = 720, .fps = 30, .seconds = 8}}));
    probe_args.push_back(videos.back().path);
  }
  const fs::path probe_log = root_ / "probe.log";
  const pid_t probe = testing::spawn_program(probe_args, -1, probe_log);
  ASSERT_GT(probe, 0);

  // Kill the application while both clips are being written.
  auto writing = [&] { return testing::growing_temporaries(dest()) == 2; };
  ASSERT_TRUE(testing::wait_until(writing)) << read_file(probe_log);
  ASSERT_EQ(::kill(probe, SIGKILL), 0);
  ASSERT_EQ(::waitpid(probe, nullptr, 0), probe);

  // Its ffmpeg children end with it. They name their output by descriptor,
  // so they are found by their input clips.
  const std::string sources = (root_ / "in").string();
  auto orphans = processes_mentioning(sources);
  for (int i = 0; i < 100 && !orphans.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    orphans = processes_mentioning(sources);
  }
  EXPECT_TRUE(orphans.empty()) << orphans.size() << " ffmpeg still writing after the kill";
  // Their files stay locked until the last of their threads has ended, which
  // may come a moment after they no longer show; from then on they are stale.
  for (const auto& name : testing::folder_names(dest())) {
    EXPECT_TRUE(testing::wait_until([&] { return testing::nobody_holds(dest() / name); })) << name;
  }

  run(request(videos));
  const Json summary = done();
  EXPECT_EQ(summary["exportedCount"], 2);
  EXPECT_EQ(summary["failedCount"], 0);
  for (const auto& name : {"zarvel000001.mp4", "zarvel000002.mp4"}) {
    ASSERT_TRUE(fs::exists(dest() / name)) << name;
    EXPECT_TRUE(decodes_cleanly(dest() / name));
    EXPECT_NEAR(probe_output(dest() / name).duration, 8.0, 0.2) << name;
  }
  // No outside writer may linger after the check either.
  for (pid_t orphan : processes_mentioning(sources)) ::kill(orphan, SIGKILL);
  expect_no_leftovers();
}

}  // namespace
}  // namespace zarvel
