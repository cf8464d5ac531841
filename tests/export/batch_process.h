// A batch in a process of its own (the batch_probe program), for the tests
// that kill one mid-batch or run one as another user: started, watched,
// killed and reaped, and its "batch-done" read back from what it printed.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/unique_fd.h"
#include "support/test_support.h"

namespace zarvel::testing {

// The payload of the last "batch-done" in what a batch process printed; null
// when none.
inline Json last_batch_done(const std::string& log) {
  const std::string prefix = "batch-done ";
  const auto at = log.rfind(prefix);
  if (at == std::string::npos) return Json();
  const auto end = log.find('\n', at);
  auto payload = parse_json(log.substr(at + prefix.size(), end - at - prefix.size()));
  return payload ? *payload : Json();
}

class BatchProcess {
 public:
  // Starts `argv` with its output in `log`.
  BatchProcess(const std::vector<std::string>& argv, std::filesystem::path log)
      : log_(std::move(log)), pid_(spawn_program(argv, -1, log_)) {}
  BatchProcess(const BatchProcess&) = delete;
  BatchProcess& operator=(const BatchProcess&) = delete;
  ~BatchProcess() {
    if (pid_ > 0) kill();
  }

  bool started() const { return pid_ > 0; }

  // True once it has ended (it is reaped then).
  bool ended() {
    if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }
  // Waits for its end; its wait status.
  int wait() {
    if (pid_ > 0 && ::waitpid(pid_, &status_, 0) == pid_) pid_ = -1;
    return status_;
  }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    wait();
  }

  std::string output() const { return read_file(log_); }

  // The payload of the last "batch-done" it printed; null when none.
  Json last_done() const { return last_batch_done(output()); }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// True once no process holds the file locked, as a running batch holds the
// files it writes, or once it is gone.
inline bool nobody_holds(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace zarvel::testing
