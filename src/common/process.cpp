#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "common/text.h"

extern char** environ;

namespace zarvel {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// What the child's three standard streams become; -1 keeps the parent's.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                    ChildStreams streams) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnActions actions;
  // Our pipe ends are close-on-exec; dup2 gives the child plain copies.
  if (streams.in >= 0) posix_spawn_file_actions_adddup2(actions.get(), streams.in, 0);
  if (streams.out >= 0) posix_spawn_file_actions_adddup2(actions.get(), streams.out, 1);
  if (streams.err >= 0) posix_spawn_file_actions_adddup2(actions.get(), streams.err, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty mask, whatever
  // the calling thread had.
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // A name without "/" is looked up in the program search path.
  int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(system_error_text(rc));
  return pid;
}

Result<ExitStatus> wait_pid(pid_t pid) {
  int status = 0;
  while (true) {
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

UniqueFd open_dev_null() {
  return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace

Result<CollectedOutput> run_collect(const std::string& program,
                                    const std::vector<std::string>& args) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(err_pipe.error());
  UniqueFd null_in = open_dev_null();

  auto pid = spawn(program, args, {null_in.get(), out_pipe->write.get(), err_pipe->write.get()});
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
      break;
    }
    for (int i = 0; i < 2; ++i) {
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
  auto status = wait_pid(*pid);
  if (!status) return fail(status.error());
  result.status = *status;
  return result;
}

Result<ExitStatus> run_wait(const std::string& program, const std::vector<std::string>& args) {
  auto pid = spawn(program, args, {});
  if (!pid) return fail(pid.error());
  return wait_pid(*pid);
}

Result<void> run_detached(const std::string& program, const std::vector<std::string>& args) {
  auto pid = spawn(program, args, {});
  if (!pid) return fail(pid.error());
  try {
    std::thread([child = *pid] { (void)wait_pid(child); }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the child still runs; it stays a zombie
    // until the program ends, which is all that is lost.
  }
  return {};
}

Result<ChildProcess> ChildProcess::spawn_piped(const std::string& program,
                                               const std::vector<std::string>& args) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(err_pipe.error());
  auto pid = spawn(program, args, {-1, out_pipe->write.get(), err_pipe->write.get()});
  if (!pid) return fail(pid.error());
  return ChildProcess(*pid, std::move(out_pipe->read), std::move(err_pipe->read));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reap_lock_(std::exchange(other.reap_lock_, std::make_unique<std::mutex>())),
      reaped_(std::exchange(other.reaped_, true)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !reaped_) {
      kill();
      (void)wait();
    }
    pid_ = std::exchange(other.pid_, -1);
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
  std::lock_guard lock(*reap_lock_);
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

Result<ExitStatus> ChildProcess::wait() {
  {
    std::lock_guard lock(*reap_lock_);
    if (pid_ <= 0 || reaped_) return fail(system_error_text(ECHILD));
  }
  // Wait for the end but leave the child a zombie, so its pid cannot be
  // reused while a kill() may still race with us; reap under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return fail(system_error_text(errno));
  }
  std::lock_guard lock(*reap_lock_);
  auto status = wait_pid(pid_);
  if (status) reaped_ = true;
  return status;
}

bool LineReader::next(std::string& line) {
  while (true) {
    size_t newline = buffer_.find('\n', start_);
    if (newline != std::string::npos) {
      line.assign(buffer_, start_, newline - start_);
      start_ = newline + 1;
      return true;
    }
    if (eof_) {
      if (start_ >= buffer_.size()) return false;
      line.assign(buffer_, start_, std::string::npos);
      start_ = buffer_.size();
      return true;
    }
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    char chunk[8192];
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got > 0) {
      buffer_.append(chunk, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      eof_ = true;
    }
  }
}

}  // namespace zarvel
