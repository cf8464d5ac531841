// Starting one child process: the platform part of process.h.
//
// The child gets `program` (a name without "/" is looked up in the program
// search path) with `args`, the three given descriptors as its standard
// streams, optionally one more as its descriptor 3 (kHandedFd), default
// SIGPIPE handling and an empty signal mask, and no other descriptor: ours
// are close-on-exec, and those this process inherited without the flag (from
// the shell or launcher that started it) are closed in the child.
//
// On Linux the child is also bound to the application's life: it gets
// SIGKILL when the application ends, however it ends (a normal close, a
// crash, SIGKILL), so no ffmpeg keeps writing into a folder after us.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace zarvel {

struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
  int handed = -1;  // becomes the child's kHandedFd when set
};

// The null-terminated argument vector of `program` and `args` for exec; the
// pointers live as long as the two arguments.
inline std::vector<char*> exec_argv(const std::string& program,
                                    const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Errors are the system's text of why the program could not be started.
Result<pid_t> spawn_child(const std::string& program, const std::vector<std::string>& args,
                          ChildStreams streams);

}  // namespace zarvel
