/*
 * Starts child programs through spawn_child with /dev/null as standard input and reaps them with
 * waitpid. run_collect drains both output pipes with poll until each reaches end of input, then
 * waits. run_wait and run_detached leave output with the application; run_detached reaps on a
 * detached thread. ChildProcess owns a pid and optional pipe read ends, and does its signalling
 * and reaping under a heap-allocated mutex so that a pid is never signalled after it is reaped.
 * LineReader splits a pipe's bytes into lines using read and poll.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "common/spawn.h"
#include "common/text.h"

namespace zarvel {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec, so these ends do not stay open across an exec where they were not meant to go.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<ExitStatus> wait_pid(pid_t pid) {
  int status = 0;
  while (true) {
    // Retried on EINTR; any other failure returns the system's error text.
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(system_error_text(errno));
  }
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Every child reads an empty standard input: a tool started from a terminal
// must never take keys typed there (ffmpeg ends a run on "q" and changes the
// terminal's modes while it reads it).
Result<UniqueFd> open_empty_input() {
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in.valid()) return fail(system_error_text(errno));
  return null_in;
}

}  // namespace

Result<CollectedOutput> run_collect(const std::string& program,
                                    const std::vector<std::string>& args) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(err_pipe.error());
  auto null_in = open_empty_input();
  if (!null_in) return fail(null_in.error());

  auto pid =
      spawn_child(program, args, {null_in->get(), out_pipe->write.get(), err_pipe->write.get()});
  // The parent's write ends close right after the spawn, even when it failed. Once the child
  // exits, the reads then see end of input; otherwise the poll loop below would never end.
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (!pid) return fail(pid.error());

  CollectedOutput result;
  pollfd fds[2] = {{out_pipe->read.get(), POLLIN, 0}, {err_pipe->read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other poll failure stops reading and goes on to wait for the child.
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A finished stream has fd -1, which poll ignores; a hang-up also sets revents, and the read
      // then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // The child is reaped only after both pipes have ended.
  auto status = wait_pid(*pid);
  if (!status) return fail(status.error());
  result.status = *status;
  return result;
}

Result<ExitStatus> run_wait(const std::string& program, const std::vector<std::string>& args) {
  auto child = ChildProcess::spawn_with_own_streams(program, args);
  if (!child) return fail(child.error());
  return child->wait();
}

Result<void> run_detached(const std::string& program, const std::vector<std::string>& args) {
  auto null_in = open_empty_input();
  if (!null_in) return fail(null_in.error());
  auto pid = spawn_child(program, args, {null_in->get(), -1, -1});
  if (!pid) return fail(pid.error());
  try {
    // The reaper's result is discarded; it exists only so the ended child does not stay a zombie.
    std::thread([child = *pid] { (void)wait_pid(child); }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the child still runs; it stays a zombie
    // until the program ends, which is all that is lost.
  }
  return {};
}

Result<ChildProcess> ChildProcess::spawn_piped(const std::string& program,
                                               const std::vector<std::string>& args,
                                               int handed_fd) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(err_pipe.error());
  auto null_in = open_empty_input();
  if (!null_in) return fail(null_in.error());
  auto pid = spawn_child(program, args,
                         {null_in->get(), out_pipe->write.get(), err_pipe->write.get(), handed_fd});
  if (!pid) return fail(pid.error());
  // out_pipe and err_pipe are destroyed on return, closing the parent's write ends so the child is
  // the only writer and end of input can arrive.
  return ChildProcess(*pid, std::move(out_pipe->read), std::move(err_pipe->read));
}

Result<ChildProcess> ChildProcess::spawn_with_own_streams(const std::string& program,
                                                          const std::vector<std::string>& args) {
  auto null_in = open_empty_input();
  if (!null_in) return fail(null_in.error());
  auto pid = spawn_child(program, args, {null_in->get(), -1, -1});
  if (!pid) return fail(pid.error());
  // Empty descriptors: this child has no pipes to read.
  return ChildProcess(*pid, UniqueFd(), UniqueFd());
}

// The moved-from object gets pid -1 and reaped true, so its destructor does nothing, and a fresh
// mutex, so kill() on it still has a lock to take.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reap_lock_(std::exchange(other.reap_lock_, std::make_unique<std::mutex>())),
      reaped_(std::exchange(other.reaped_, true)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // A child still owned here is killed and reaped before this object takes over another one.
    if (pid_ > 0 && !reaped_) {
      kill();
      (void)wait();
    }
    pid_ = std::exchange(other.pid_, -1);
    // Swapping rather than moving leaves the other object with a valid mutex.
    std::swap(reap_lock_, other.reap_lock_);
    reaped_ = std::exchange(other.reaped_, true);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill();
    (void)wait();
  }
}

void ChildProcess::kill() {
  // reaped_ is read under the lock, so no signal can go out after wait() has reaped and the pid
  // may belong to another process.
  std::lock_guard lock(*reap_lock_);
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

void ChildProcess::end_now() {
  // Under the reap lock: the pid cannot be reaped, and so reused, meanwhile.
  std::lock_guard lock(*reap_lock_);
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the zombie; only EINTR is retried.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
}

Result<ExitStatus> ChildProcess::wait() {
  {
    std::lock_guard lock(*reap_lock_);
    // A moved-from or already reaped object reports ECHILD.
    if (pid_ <= 0 || reaped_) return fail(system_error_text(ECHILD));
  }
  // Wait for the end but leave the child a zombie, so its pid cannot be
  // reused while a kill() may still race with us; reap under the lock.
  siginfo_t info{};
  // This waits outside the lock so that kill() and end_now() from other threads are not blocked
  // for the child's whole run.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return fail(system_error_text(errno));
  }
  std::lock_guard lock(*reap_lock_);
  auto status = wait_pid(pid_);
  // reaped_ is set only on a successful reap, so a failed reap is retried by a later wait() or the
  // destructor.
  if (status) reaped_ = true;
  return status;
}

bool LineReader::take_line(std::string& line) {
  // start_ marks the first unread byte, so taking a line does not shift the buffer each time.
  size_t newline = buffer_.find('\n', start_);
  if (newline != std::string::npos) {
    line.assign(buffer_, start_, newline - start_);
    start_ = newline + 1;
    return true;
  }
  // After end of input, a last line without a "\n" is returned once.
  if (eof_ && start_ < buffer_.size()) {
    line.assign(buffer_, start_, std::string::npos);
    start_ = buffer_.size();
    return true;
  }
  return false;
}

void LineReader::read_once() {
  // Consumed lines are dropped before each read so that the buffer does not keep growing.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  char chunk[8192];
  ssize_t got;
  do {
    got = ::read(fd_, chunk, sizeof chunk);
  } while (got < 0 && errno == EINTR);
  // End of input, or a read error, which ends the reading.
  if (got > 0) {
    buffer_.append(chunk, static_cast<size_t>(got));
  } else {
    eof_ = true;
  }
}

bool LineReader::next(std::string& line) {
  while (true) {
    if (take_line(line)) return true;
    if (eof_) return false;
    read_once();
  }
}

LineReader::Wait LineReader::next_within(std::string& line, int timeout_ms) {
  if (take_line(line)) return Wait::kLine;
  if (eof_) return Wait::kEnd;
  pollfd ready{fd_, POLLIN, 0};
  const int n = ::poll(&ready, 1, timeout_ms);
  // A timeout or a signal interrupting the wait means no new data, not the end.
  if (n == 0 || (n < 0 && errno == EINTR)) return Wait::kNothingYet;
  read_once();  // any other poll failure ends the input through the read
  if (take_line(line)) return Wait::kLine;
  // A partial line stays buffered until its "\n" or the end arrives.
  return eof_ ? Wait::kEnd : Wait::kNothingYet;
}

}  // namespace zarvel
