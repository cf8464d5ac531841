// How the outside tools are run, beyond what the process layer's own tests
// cover: in wait mode the child shares the application's output streams, no
// child ever reads the application's input, and every child runs in the
// application's folder with its environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "common/process.h"
#include "support/test_support.h"

namespace zarvel {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Points one of our standard streams at a file for the life of the object.
class StreamRedirect {
 public:
  StreamRedirect(int stream, const std::filesystem::path& file, int flags)
      : stream_(stream), saved_(::dup(stream)) {
    ::fflush(nullptr);
    int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ::dup2(fd, stream);
    ::close(fd);
  }
  ~StreamRedirect() {
    ::fflush(nullptr);
    ::dup2(saved_, stream_);
    ::close(saved_);
  }
  StreamRedirect(const StreamRedirect&) = delete;
  StreamRedirect& operator=(const StreamRedirect&) = delete;

 private:
  int stream_;
  int saved_;
};

// Output streams stay the application's own; standard input is always empty,
// so a tool never takes what is typed at the application's terminal.
TEST(ToolRuns, WaitModeLeavesOutputToTheApplicationAndReadsNothing) {
  TempDir dir;
  write_file(dir / "in.txt", "from our input\n");
  Result<ExitStatus> status = fail("not run");
  {
    StreamRedirect in(0, dir / "in.txt", O_RDONLY);
    StreamRedirect out(1, dir / "out.txt", O_WRONLY | O_CREAT | O_TRUNC);
    StreamRedirect err(2, dir / "err.txt", O_WRONLY | O_CREAT | O_TRUNC);
    status = run_wait("sh", {"-c", "cat; echo to-output; echo to-error >&2"});
  }
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->success());
  EXPECT_EQ(read_file(dir / "out.txt"), "to-output\n");
  EXPECT_EQ(read_file(dir / "err.txt"), "to-error\n");
}

TEST(ToolRuns, PipeModeReadsNothingOfTheApplicationsInput) {
  TempDir dir;
  write_file(dir / "in.txt", "progress=end\n");
  std::string line;
  bool got_line = true;
  {
    StreamRedirect in(0, dir / "in.txt", O_RDONLY);
    auto child = ChildProcess::spawn_piped("cat", {});
    ASSERT_TRUE(child.ok()) << child.error();
    LineReader reader(child->stdout_fd());
    got_line = reader.next(line);
    ASSERT_TRUE(child->wait().ok());
  }
  EXPECT_FALSE(got_line) << line;
  EXPECT_EQ(read_file(dir / "in.txt"), "progress=end\n");
}

TEST(ToolRuns, ChildrenKeepTheApplicationsFolderAndEnvironment) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  ::setenv("ZARVEL_TOOL_RUN_CHECK", "kept", 1);
  auto result = run_collect("sh", {"-c", "pwd -P; printf %s \"$ZARVEL_TOOL_RUN_CHECK\""});
  std::filesystem::current_path(previous);
  ::unsetenv("ZARVEL_TOOL_RUN_CHECK");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->out, std::filesystem::canonical(dir.path()).string() + "\nkept");
}

}  // namespace
}  // namespace zarvel
