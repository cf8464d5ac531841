#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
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

// Puts `fd` on this process's standard input for the object's life, then
// gives the old one back.
class StandardInputSwap {
 public:
  explicit StandardInputSwap(int fd) : saved_(::fcntl(0, F_DUPFD_CLOEXEC, 3)) {
    swapped_ = saved_.valid() && ::dup2(fd, 0) == 0;
  }
  ~StandardInputSwap() {
    if (saved_.valid()) ::dup2(saved_.get(), 0);
  }
  StandardInputSwap(const StandardInputSwap&) = delete;
  StandardInputSwap& operator=(const StandardInputSwap&) = delete;
  bool swapped() const { return swapped_; }

 private:
  UniqueFd saved_;
  bool swapped_ = false;
};

TEST(RunCollect, StandardInputIsEmpty) {
  // The test runner may give us /dev/null, where a child reading our input
  // would read nothing too: bytes waiting in a pipe tell the two apart.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  ASSERT_EQ(::write(write_end.get(), "typed\n", 6), 6);
  write_end.reset();  // a child that reads it gets the bytes, then the end
  StandardInputSwap input(read_end.get());
  ASSERT_TRUE(input.swapped());

  auto result = run_collect("cat", {});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->out, "");
  char left[16];
  EXPECT_EQ(::read(0, left, sizeof left), 6) << "the child took the application's input";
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

// A caller that must look at other things while the writer is silent never
// blocks, also not on half a line.
TEST(LineReader, NextWithinReturnsWhatHasComeWithoutWaitingForMore) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto put = [&](std::string_view text) {
    ASSERT_EQ(::write(write_end.get(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  };
  LineReader reader(read_end.get());
  std::string line;
  EXPECT_EQ(reader.next_within(line, 0), LineReader::Wait::kNothingYet);
  put("out_time_us=1");
  EXPECT_EQ(reader.next_within(line, 0), LineReader::Wait::kNothingYet);
  put("0\r\nspeed=2x\nprog");
  ASSERT_EQ(reader.next_within(line, 0), LineReader::Wait::kLine);
  EXPECT_EQ(line, "out_time_us=10\r");
  ASSERT_EQ(reader.next_within(line, 0), LineReader::Wait::kLine);
  EXPECT_EQ(line, "speed=2x");
  EXPECT_EQ(reader.next_within(line, 0), LineReader::Wait::kNothingYet);
  write_end.reset();
  ASSERT_EQ(reader.next_within(line, 0), LineReader::Wait::kLine);
  EXPECT_EQ(line, "prog");
  EXPECT_EQ(reader.next_within(line, 0), LineReader::Wait::kEnd);
  EXPECT_EQ(reader.next_within(line, 0), LineReader::Wait::kEnd);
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

// Makes a fresh pseudo-terminal this process's standard input, as when the
// application is started from a terminal; restores the old one at the end.
class TerminalOnStandardInput {
 public:
  TerminalOnStandardInput() {
    master_ = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_.valid() || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
      return;
    }
    terminal_ = UniqueFd(::open(::ptsname(master_.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (terminal_.valid()) input_.emplace(terminal_.get());
  }
  bool ready() const { return input_ && input_->swapped(); }
  // A key typed at the terminal.
  void type(std::string_view keys) {
    ASSERT_EQ(::write(master_.get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  bool echoes() const {
    termios modes{};
    return ::tcgetattr(terminal_.get(), &modes) == 0 && (modes.c_lflag & ECHO) != 0;
  }

 private:
  UniqueFd master_;
  UniqueFd terminal_;
  std::optional<StandardInputSwap> input_;
};

// 10 s of video at 10 frames per second, one framecrc line per frame.
std::vector<std::string> ten_second_encode(const std::string& out) {
  return {"-hide_banner", "-f",       "lavfi", "-i", "testsrc2=s=160x120:r=10:d=10",
          "-f",           "framecrc", "-y",    out};
}

TEST(ChildStandardInput, KeysTypedAtTheTerminalNeverReachFfmpeg) {
  testing::TempDir dir;
  TerminalOnStandardInput terminal;
  ASSERT_TRUE(terminal.ready());
  // "q" ends an ffmpeg run that reads the terminal at once, as a success.
  terminal.type("q");
  auto status = run_wait("ffmpeg", ten_second_encode((dir / "frames.txt").string()));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->success());
  const std::string frames = testing::read_file(dir / "frames.txt");
  EXPECT_EQ(std::count(frames.begin(), frames.end(), '\n') -
                std::count(frames.begin(), frames.end(), '#'),
            100);
}

TEST(ChildStandardInput, KilledFfmpegLeavesTheTerminalAsItWas) {
  TerminalOnStandardInput terminal;
  ASSERT_TRUE(terminal.ready());
  ASSERT_TRUE(terminal.echoes());
  // An ffmpeg reading the terminal turns its echo off until it ends; a
  // cancel (SIGKILL) gives it no chance to turn it back on.
  auto child =
      ChildProcess::spawn_piped("ffmpeg", {"-hide_banner", "-re", "-f", "lavfi", "-i",
                                           "testsrc2=s=160x120:r=10:d=30", "-f", "null", "-"});
  ASSERT_TRUE(child.ok()) << child.error();
  // Past its start-up, where it sets the terminal up: it names its output.
  LineReader errors(child->stderr_fd());
  std::string line;
  while (errors.next(line) && !line.starts_with("Output #0")) {
  }
  ASSERT_TRUE(line.starts_with("Output #0")) << line;
  child->kill();
  ASSERT_TRUE(child->wait().ok());
  EXPECT_TRUE(terminal.echoes());
}

TEST(ChildLifetime, ChildOutlivesTheThreadThatStartedIt) {
  // Batch workers start ffmpeg and end long before the application: a child
  // must live until its owner kills it, not until its starter's thread ends.
  std::optional<ChildProcess> child;
  std::thread([&] {
    auto started = ChildProcess::spawn_piped("sleep", {"30"});
    if (started) child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT),
            0);
  EXPECT_EQ(info.si_pid, 0) << "the child ended with its starter's thread";
}

// A child that writes the descriptors it holds to `listing`, one a line, and
// whither its descriptor 3 leads as the last line (empty when it has none).
// The shell does it, through commands it starts, once its own start-up (the
// loader's files) is over.
std::vector<std::string> fd_lister(const std::filesystem::path& listing) {
  return {"-c", "exec > \"$0\"; ls /proc/$$/fd; readlink /proc/$$/fd/3 || echo", listing.string()};
}

// The descriptor numbers and the target of descriptor 3 that fd_lister wrote.
std::pair<std::set<int>, std::string> read_listing(const std::filesystem::path& listing) {
  std::set<int> numbers;
  std::string line, target;
  std::istringstream lines(testing::read_file(listing));
  while (std::getline(lines, line)) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      numbers.insert(std::stoi(line));
    } else {
      target = line;
    }
  }
  return {numbers, target};
}

TEST(ChildDescriptors, AChildGetsOnlyItsStandardStreamsAndTheHandedFile) {
  // Descriptors this process holds without close-on-exec, as when it was
  // started by a shell that left a pipe and /dev/null open: a low one, a
  // pipe, and one far up.
  UniqueFd null_in(::open("/dev/null", O_RDONLY));
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  UniqueFd pipe_read(pipe_ends[0]), pipe_write(pipe_ends[1]);
  UniqueFd far_up(::dup2(null_in.get(), 900));
  ASSERT_TRUE(null_in.valid() && far_up.valid());
  for (int fd : {null_in.get(), pipe_read.get(), pipe_write.get(), far_up.get()}) {
    ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  }
  testing::TempDir dir;
  const std::filesystem::path handed_path = dir / "handed.mp4";
  UniqueFd handed(::open(handed_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(handed.valid());
  const std::filesystem::path listing = dir / "listing.txt";

  struct Case {
    const char* name;
    std::function<Result<ChildProcess>()> start;
    std::set<int> expected;
  };
  const Case cases[] = {
      {"pipe mode", [&] { return ChildProcess::spawn_piped("sh", fd_lister(listing)); }, {0, 1, 2}},
      {"pipe mode with a handed file",
       [&] { return ChildProcess::spawn_piped("sh", fd_lister(listing), handed.get()); },
       {0, 1, 2, kHandedFd}},
      {"wait mode",
       [&] { return ChildProcess::spawn_with_own_streams("sh", fd_lister(listing)); },
       {0, 1, 2}},
  };
  for (const Case& c : cases) {
    auto child = c.start();
    ASSERT_TRUE(child.ok()) << c.name << ": " << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status.ok() && status->exited) << c.name;
    auto [numbers, target] = read_listing(listing);
    EXPECT_EQ(numbers, c.expected) << c.name;
    EXPECT_EQ(target, c.expected.contains(kHandedFd)
                          ? std::filesystem::canonical(handed_path).string()
                          : std::string())
        << c.name;
  }
}

}  // namespace
}  // namespace zarvel
