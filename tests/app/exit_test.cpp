// Closing the application while a batch runs: the process ends at once, its
// ffmpeg children with it, and no partial temporary file is left in the
// destination folder; the sources are untouched.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "common/unique_fd.h"
#include "support/test_support.h"

namespace zarvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ApplicationExit, ClosingMidBatchEndsAtOnceAndLeavesNoTemporaryFile) {
  TempDir root;
  const fs::path clips = root / "clips";
  const fs::path dest = root / "exports";
  std::vector<std::string> args = {EXIT_PROBE, dest.string()};
  std::map<fs::path, std::uint64_t> sources;
  fs::create_directories(clips);
  for (const char* name : {"a.mp4", "b.mp4"}) {
    make_clip(clips / name, {.width = 1280, .height = 720, .fps = 30, .seconds = 8});
    sources[clips / name] = file_checksum(clips / name);
    args.push_back((clips / name).string());
  }

  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  UniqueFd close_window(input[1]);
  const pid_t probe = spawn_program(args, input[0], root / "events.log");
  ::close(input[0]);
  ASSERT_GT(probe, 0);

  // Close while both clips are being written.
  int status = 0;
  while (growing_temporaries(dest) < 2) {
    ASSERT_EQ(::waitpid(probe, &status, WNOHANG), 0)
        << "ended before it wrote: " << read_file(root / "events.log");
    std::this_thread::sleep_for(20ms);
  }
  close_window.reset();
  ASSERT_EQ(::waitpid(probe, &status, 0), probe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  for (const auto& entry : fs::directory_iterator(dest)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp.mp4"))
        << "left behind: " << entry.path();
  }
  // The ffmpeg children end with the process (they name their clips).
  while (!processes_mentioning(clips.string()).empty()) std::this_thread::sleep_for(20ms);
  for (const auto& entry : fs::directory_iterator(dest)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp.mp4"))
        << "came back after the end: " << entry.path();
  }
  for (const auto& [path, sum] : sources) EXPECT_EQ(file_checksum(path), sum) << path;
}

}  // namespace
}  // namespace zarvel::testing
