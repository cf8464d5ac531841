/*
 * Starts a fresh copy of the program and ends this one. The path comes from the /proc/self/exe
 * link and the arguments from /proc/self/cmdline. start_and_exit spawns the copy with the same
 * environment and exits only when the spawn succeeded.
 */
#include "shell/restart.h"

#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/text.h"

extern char** environ;

namespace zarvel::shell {
namespace {

// The executable's path. After an update replaced the file the link reads
// "<path> (deleted)": the path itself is where the new one now stands.
std::string executable_path() {
  std::vector<char> buffer(4096);
  ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  // A failed or empty read gives an empty path, which start_and_exit refuses.
  if (length <= 0) return {};
  std::string path(buffer.data(), static_cast<size_t>(length));
  const std::string deleted = " (deleted)";
  // The size test keeps a path that is exactly " (deleted)" from becoming empty.
  if (path.size() > deleted.size() && path.ends_with(deleted)) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  // Each argument ends in a NUL: "a\0b\0" yields "a" then "b", and the loop stops at the end
  // without adding an empty extra argument.
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

Error start_and_exit(const std::string& path, std::vector<std::string> arguments) {
  if (path.empty()) return fail("cannot restart: the executable's path is unknown");
  if (arguments.empty()) arguments.push_back(path);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The new process must not inherit this one's sockets and pipes.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors from 3 up are closed; standard input, output and error stay open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t child = 0;
  int error = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail("cannot start " + path + ": " + system_error_text(error));
  // _Exit skips destructors and atexit handlers, so this process ends without its own tear-down.
  std::_Exit(EXIT_SUCCESS);
}

}  // namespace

Error restart_process() {
  return start_and_exit(executable_path(), command_line());
}

Error restart_process(const std::string& executable) {
  std::vector<std::string> arguments = command_line();
  // Only argv[0] changes; the other arguments are kept.
  if (!arguments.empty()) arguments[0] = executable;
  return start_and_exit(executable, std::move(arguments));
}

}  // namespace zarvel::shell
