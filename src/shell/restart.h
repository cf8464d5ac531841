// Restarting the application: starts the executable installed at the path
// this process runs from (after an update, the new file) with the same
// arguments and environment, then ends this process at once. Returns only
// when the new process cannot be started, with the reason; this process then
// goes on, so that the user can be told.
#pragma once

#include <string>

#include "common/result.h"

namespace zarvel::shell {

Error restart_process();

// The same, starting `executable` instead: after an update has swapped the
// bundle, the running file's own path names the replaced bundle.
Error restart_process(const std::string& executable);

}  // namespace zarvel::shell
