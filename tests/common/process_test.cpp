#include "common/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "support/test_support.h"

namespace zarvel {
namespace {

TEST(RunCollect, PassesArgumentsUnchangedWithoutAShell) {
  auto result = run_collect("printf", {"%s|", "a b", "$HOME", "*", "'q'"});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->out, "a b|$HOME|*|'q'|");
  EXPECT_TRUE(result->status.success());
}

TEST(RunCollect, ReadsBothStreamsWholeWithoutDeadlock) {
  // 4 MiB on each stream: far beyond a pipe's buffer, so reading one stream
  // after the other would block the child forever.
  auto result =
      run_collect("sh", {"-c", "head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2; exit 3"});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->out.size(), 4194304u);
  EXPECT_EQ(result->err.size(), 4194304u);
  EXPECT_TRUE(result->status.exited);
  EXPECT_EQ(result->status.code, 3);
}

TEST(RunCollect, StandardInputIsEmpty) {
  auto result = run_collect("cat", {});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->out, "");
}

TEST(RunCollect, MissingProgramGivesTheSystemText) {
  auto result = run_collect("/nonexistent/ffprobe", {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No such file or directory");
}

TEST(RunWait, ReportsExitCodeAndSignal) {
  auto ok = run_wait("true", {});
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->success());
  auto killed = run_wait("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed.ok());
  EXPECT_FALSE(killed->exited);
  EXPECT_EQ(killed->signal, SIGKILL);
}

TEST(ChildProcess, LinesArriveWhileTheChildRunsAndKillStopsIt) {
  auto child = ChildProcess::spawn_piped(
      "sh", {"-c", "echo one; echo 'two\r'; printf last; echo err >&2; exec sleep 30"});
  ASSERT_TRUE(child.ok()) << child.error();
  UniqueFd err = child->take_stderr();
  // "err" comes after "last": once it arrived, "last" sits in the pipe and
  // the kill cannot overtake it.
  std::promise<void> err_seen;
  std::thread error_reader([&] {
    LineReader reader(err.get());
    std::string line;
    bool seen = false;
    while (reader.next(line)) {
      if (line == "err" && !seen) {
        seen = true;
        err_seen.set_value();
      }
    }
    if (!seen) err_seen.set_value();
  });
  LineReader reader(child->stdout_fd());
  std::string line;
  ASSERT_TRUE(reader.next(line));
  EXPECT_EQ(line, "one");
  ASSERT_TRUE(reader.next(line));
  EXPECT_EQ(line, "two\r");
  err_seen.get_future().wait();
  child->kill();
  ASSERT_TRUE(reader.next(line));
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(reader.next(line));
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
  error_reader.join();
  child->kill();  // after the reap: must be a no-op
  EXPECT_FALSE(child->wait().ok());
}

TEST(ChildProcess, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = ChildProcess::spawn_piped("sleep", {"30"});
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }
  // Reaped: the pid no longer names a child of ours.
  EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace
}  // namespace zarvel
