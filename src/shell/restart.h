// Restarting the application: starts the executable installed at the path
// this process runs from (after an update, the new file) with the same
// arguments and environment, then ends this process at once. Never returns.
#pragma once

#include <string>

namespace zarvel::shell {

[[noreturn]] void restart_process();

// The same, starting `executable` instead: after an update has swapped the
// bundle, the running file's own path names the replaced bundle.
[[noreturn]] void restart_process(const std::string& executable);

}  // namespace zarvel::shell
