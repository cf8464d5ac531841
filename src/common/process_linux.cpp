// Child start-up on Linux: fork and exec on one long-lived launcher thread,
// with PR_SET_PDEATHSIG so that every child gets SIGKILL when we end.
//
// Why a launcher thread: the parent-death signal fires when the *thread* that
// forked the child ends, not the process. Batch workers, the batch thread and
// the runtime's pool threads all end long before the application does, so a
// child forked by one of them could be killed while still wanted (or, with
// the signal left out, outlive a crashed application). The launcher thread is
// started on first use and never ends, so its end is the process's end:
// exit(), a crash or SIGKILL. waitpid() works from any thread of the process,
// so callers still wait for and kill their own children.
//
// After fork() only async-signal-safe calls run in the child (the process has
// many threads): prctl, getppid, dup2, fcntl, close_range, sigaction,
// sigprocmask, execvp (glibc searches the path with stack buffers only),
// write and _exit.
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/process.h"
#include "common/spawn.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace zarvel {
namespace {

// Puts `fd` on `target` in the child; a descriptor already there loses its
// close-on-exec flag instead (dup2 onto itself would keep it).
bool place(int fd, int target) {
  if (fd < 0) return true;
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// Marks every descriptor from `first` on close-on-exec, so that the program
// gets only what it was handed: descriptors that this process inherited
// without the flag (a pipe or /dev/null of the shell that started us) would
// otherwise reach every ffmpeg. Kernels before 5.11 lack the flag of
// close_range; then each descriptor up to the limit is marked in turn.
void keep_only_below(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit limit{};
  int last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                 ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                 : 1 << 20;
  for (int fd = first; fd < last; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void child_fails(int report_fd) {
  int error = errno;
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// Runs in the launcher thread. `argv` is ready before the fork: the child
// allocates nothing.
Result<pid_t> fork_and_exec(char* const* argv, ChildStreams streams) {
  int report[2];  // the child writes its errno here when exec fails
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return fail(system_error_text(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The application may have ended between fork and prctl.
    if (::getppid() != parent) ::_exit(127);
    // A handed descriptor below 3 would be overwritten by a standard stream.
    int handed = streams.handed;
    if (handed >= 0 && handed < kHandedFd) handed = ::fcntl(handed, F_DUPFD, kHandedFd);
    if (!place(streams.in, 0) || !place(streams.out, 1) || !place(streams.err, 2) ||
        (streams.handed >= 0 && (handed < 0 || !place(handed, kHandedFd)))) {
      child_fails(report[1]);
    }
    keep_only_below(streams.handed >= 0 ? kHandedFd + 1 : kHandedFd);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execvp(argv[0], argv);
    child_fails(report[1]);
  }

  report_write.reset();
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(system_error_text(child_error));
  }
  return pid;
}

class Launcher {
 public:
  // Started on first use and never stopped or destroyed: it must outlive
  // every child. A failed start throws and is tried again on the next call.
  static Launcher& instance() {
    static Launcher* launcher = new Launcher();
    return *launcher;
  }

  Result<pid_t> run(std::function<Result<pid_t>()> job) {
    std::packaged_task<Result<pid_t>()> task(std::move(job));
    std::future<Result<pid_t>> result = task.get_future();
    {
      std::lock_guard guard(lock_);
      jobs_.push_back(std::move(task));
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  Launcher() {
    std::thread([this] { serve(); }).detach();
  }

  [[noreturn]] void serve() {
    // Signals are for other threads; a forked child resets its mask anyway.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock guard(lock_);
    for (;;) {
      ready_.wait(guard, [this] { return !jobs_.empty(); });
      auto task = std::move(jobs_.front());
      jobs_.pop_front();
      guard.unlock();
      task();
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<Result<pid_t>()>> jobs_;
};

}  // namespace

const char* handed_fd_path() {
  return "/proc/self/fd/3";
}

Result<pid_t> spawn_child(const std::string& program, const std::vector<std::string>& args,
                          ChildStreams streams) {
  std::vector<char*> argv = exec_argv(program, args);
  Launcher* launcher = nullptr;
  try {
    launcher = &Launcher::instance();
  } catch (const std::system_error& error) {
    return fail(system_error_text(error.code().value()));
  }
  return launcher->run([&] { return fork_and_exec(argv.data(), streams); });
}

}  // namespace zarvel
