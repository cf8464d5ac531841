// A batch after an application that was killed mid-batch (kill -9): its
// ffmpeg children must be gone with it, and the next batch into the same
// folder must export clips that decode, never files two writers shared.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <thread>

#include "batch_fixture.h"

extern char** environ;

namespace zarvel {
namespace {

using namespace std::chrono_literals;
using testing::BatchTest;
using testing::folder_names;
using testing::probe_output;
using testing::read_file;
namespace fs = std::filesystem;

// Pids of every process (ours or not) whose command line mentions `text`.
std::vector<pid_t> processes_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command_line = read_file(entry.path() / "cmdline");
    if (command_line.find(text) == std::string::npos) continue;
    // A zombie waiting for its reaper runs no more.
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && stat.find(" Z ", close) == close + 1) continue;
    found.push_back(std::stoi(pid_text));
  }
  return found;
}

bool decodes_cleanly(const fs::path& file) {
  std::string errors;
  int code = testing::run_program(
      {"sh", "-c", "ffmpeg -nostdin -v error -i \"$1\" -f null - 2>&1", "sh", file.string()},
      &errors);
  EXPECT_EQ(errors, "") << file;
  return code == 0 && errors.empty();
}

TEST_F(BatchTest, BatchAfterAKilledApplicationExportsClipsThatDecode) {
  std::vector<VideoItem> videos;
  std::vector<std::string> probe_args = {BATCH_PROBE, dest().string()};
  for (int i = 0; i < 2; ++i) {
    videos.push_back(add_clip({"clip" + std::to_string(i) + ".mp4",
                               {.width = 1280, .height = 720, .fps = 30, .seconds = 8}}));
    probe_args.push_back(videos.back().path);
  }
  const fs::path probe_log = root_ / "probe.log";
  pid_t probe = -1;
  {
    std::vector<char*> argv;
    for (auto& arg : probe_args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, probe_log.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::posix_spawn(&probe, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // Kill the application while both clips are being written.
  auto writing = [&] {
    int growing = 0;
    for (const auto& name : folder_names(dest())) {
      std::error_code error;
      if (name.ends_with(".tmp.mp4") && fs::file_size(dest() / name, error) > 0) ++growing;
    }
    return growing == 2;
  };
  ASSERT_TRUE(testing::wait_until(writing)) << read_file(probe_log);
  ASSERT_EQ(::kill(probe, SIGKILL), 0);
  ASSERT_EQ(::waitpid(probe, nullptr, 0), probe);

  // Its ffmpeg children end with it.
  auto orphans = processes_mentioning(dest().string());
  for (int i = 0; i < 100 && !orphans.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    orphans = processes_mentioning(dest().string());
  }
  EXPECT_TRUE(orphans.empty()) << orphans.size() << " ffmpeg still writing after the kill";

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
  for (pid_t orphan : processes_mentioning(dest().string())) ::kill(orphan, SIGKILL);
  expect_no_leftovers();
}

}  // namespace
}  // namespace zarvel
