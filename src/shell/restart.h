// Restarting the application: starts the executable installed at the path
// this process runs from (after an update, the new file) with the same
// arguments and environment, then ends this process at once. Never returns.
#pragma once

namespace zarvel::shell {

[[noreturn]] void restart_process();

}  // namespace zarvel::shell
