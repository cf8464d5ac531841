// Child processes for the outside tools (ffmpeg, ffprobe and friends).
// Programs always get an explicit argument list, never a shell; the working
// folder and the environment are the application's own, standard input is
// always empty (/dev/null), and on Linux every child ends when the
// application ends (spawn.h). Every pipe and every
// child has one RAII owner: a ChildProcess that is destroyed while its child
// still runs kills it and reaps it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace zarvel {

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended through exit(); otherwise killed by `signal`
  int code = -1;
  int signal = 0;
  bool success() const { return exited && code == 0; }
};

// collect mode: empty standard input, standard output and error collected
// whole (read together, so neither pipe can fill up and block the child).
struct CollectedOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Errors are the system's text of why the program could not be started.
Result<CollectedOutput> run_collect(const std::string& program,
                                    const std::vector<std::string>& args);

// wait mode: standard output and error stay the application's own.
Result<ExitStatus> run_wait(const std::string& program, const std::vector<std::string>& args);

// detached mode: standard output and error stay the application's own; does
// not wait for the program: a thread of its own reaps it when it ends.
// Errors are the system's text of why the program could not be started.
Result<void> run_detached(const std::string& program, const std::vector<std::string>& args);

// The descriptor number at which a child finds the file handed to it
// (spawn_piped's `handed_fd`), and the path by which it opens that very file
// again ("/proc/self/fd/3" on Linux): a path that names an open file, not a
// directory entry, so nobody can point it elsewhere.
inline constexpr int kHandedFd = 3;
const char* handed_fd_path();

// A running child with one owner. pipe mode: standard output and error are
// pipes read while the child runs; wait mode (spawn_with_own_streams): they
// stay the application's own.
// Thread-safety: kill() and end_now() may be called from any thread while
// another thread reads the pipes or waits; wait() from one thread only.
class ChildProcess {
 public:
  // `handed_fd`, when set, is given to the child as kHandedFd (it stays ours
  // too).
  static Result<ChildProcess> spawn_piped(const std::string& program,
                                          const std::vector<std::string>& args, int handed_fd = -1);
  static Result<ChildProcess> spawn_with_own_streams(const std::string& program,
                                                     const std::vector<std::string>& args);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  // Hands the read end to another owner (the error reader thread).
  UniqueFd take_stdout() { return std::move(out_); }
  UniqueFd take_stderr() { return std::move(err_); }

  // Sends SIGKILL; harmless once the child is reaped.
  void kill();
  // Sends SIGKILL and returns once the child has ended, so that it can no
  // longer touch any file; reaping stays with wait() or the destructor.
  // Harmless once the child is reaped.
  void end_now();
  // Waits for the end; errors are the system's text.
  Result<ExitStatus> wait();

 private:
  ChildProcess(pid_t pid, UniqueFd out, UniqueFd err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

  pid_t pid_ = -1;
  // Guards reaped_: a kill never reaches a pid the system may have reused.
  std::unique_ptr<std::mutex> reap_lock_ = std::make_unique<std::mutex>();
  bool reaped_ = false;
  UniqueFd out_;
  UniqueFd err_;
};

// Reads a pipe line by line; lines end at "\n" (the "\n" is dropped; a "\r"
// before it is kept). The last line may lack its "\n".
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // False at end of input (or a read error) with no more text.
  bool next(std::string& line);

  enum class Wait { kLine, kNothingYet, kEnd };
  // Like next(), but waits at most `timeout_ms` for the pipe to have
  // something and then reads it at most once, so that the caller can look at
  // other things while the writer is silent. kNothingYet: no whole line came.
  Wait next_within(std::string& line, int timeout_ms);

 private:
  // A buffered whole line, or the rest of the text once the input has ended.
  bool take_line(std::string& line);
  void read_once();

  int fd_;
  std::string buffer_;
  size_t start_ = 0;
  bool eof_ = false;
};

}  // namespace zarvel
