// Child start-up on macOS: posix_spawn. The system has no parent-death
// signal, so here a child outlives an application that is killed; a normal
// close still ends every child through its ChildProcess owner.
#include <signal.h>
#include <spawn.h>

#include "common/process.h"
#include "common/spawn.h"
#include "common/text.h"

extern char** environ;

namespace zarvel {
namespace {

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

}  // namespace

// fdesc: opening it duplicates the handed descriptor.
const char* handed_fd_path() {
  return "/dev/fd/3";
}

Result<pid_t> spawn_child(const std::string& program, const std::vector<std::string>& args,
                          ChildStreams streams) {
  std::vector<char*> argv = exec_argv(program, args);

  SpawnActions actions;
  // The child gets only the descriptors named here (POSIX_SPAWN_CLOEXEC_DEFAULT
  // below): dup2 gives it plain copies of ours, and a standard stream that is
  // not given stays the application's own. Anything this process inherited
  // without close-on-exec is closed in the child.
  const int given[] = {streams.in, streams.out, streams.err};
  for (int target = 0; target < 3; ++target) {
    if (given[target] >= 0) {
      posix_spawn_file_actions_adddup2(actions.get(), given[target], target);
    } else {
      posix_spawn_file_actions_addinherit_np(actions.get(), target);
    }
  }
  if (streams.handed >= 0) {
    posix_spawn_file_actions_adddup2(actions.get(), streams.handed, kHandedFd);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_CLOEXEC_DEFAULT);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(system_error_text(rc));
  return pid;
}

}  // namespace zarvel
