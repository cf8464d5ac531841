// Restarting: the executable starts again with the same arguments, without
// this process's open files, and this process ends.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/test_support.h"

namespace zarvel::testing {
namespace {

TEST(Restart, StartsTheSameExecutableAgainWithItsArgumentsAndNoInheritedFiles) {
  TempDir dir;
  auto log = dir / "starts";
  // The probe returns 4 whenever restart_process returns, so an exit status of 0 means the restart
  // ended the first process itself.
  ASSERT_EQ(run_program({RESTART_PROBE, log.string()}), 0) << "the first process ends with success";
  std::string text;
  // The second start runs after the first process has ended, so the log is polled until its
  // "second" line appears.
  wait_until([&] {
    text = std::filesystem::exists(log) ? read_file(log) : "";
    return text.find("second") != std::string::npos;
  });
  std::istringstream lines(text);
  std::string word, fd_word, fd, argc_word, state;
  long first_pid = 0, second_pid = 0;
  int argc = 0;
  lines >> word >> first_pid >> fd_word >> fd;
  ASSERT_EQ(word, "first") << text;
  // The second line reads "second <pid> argc <n> fd <open|closed>", where the last word tells
  // whether the first start's pipe descriptor is still valid.
  lines >> word >> second_pid >> argc_word >> argc >> fd_word >> state;
  ASSERT_EQ(word, "second") << text;
  EXPECT_NE(first_pid, second_pid);
  EXPECT_EQ(argc, 2);
  EXPECT_EQ(state, "closed");
}

TEST(Restart, AnExecutableThatCannotStartLeavesThisProcessRunningWithTheReason) {
  TempDir dir;
  auto log = dir / "answer";
  // The parent folder "gone" is never created, so starting this path fails with "No such file or
  // directory".
  auto missing = dir / "gone" / "zarvel";
  EXPECT_EQ(run_program({RESTART_PROBE, log.string(), missing.string()}), 0);
  EXPECT_EQ(std::filesystem::exists(log) ? read_file(log) : "",
            "returned cannot start " + missing.string() + ": No such file or directory\n");
}

}  // namespace
}  // namespace zarvel::testing
