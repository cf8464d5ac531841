// The program's start-up: starts the loopback media server, assembles the
// shell's application (dialog and updater plugins, AppState, a start-up hook,
// the command handler), builds it from the compiled-in context and gives the
// main thread to the shell's event loop until the window closes; then the
// process ends, abandoning whatever still runs (an update check or download).
//
// Call from main, on the main thread, before anything else. A failure on the
// way is fatal: its text goes to standard error and the process ends with a
// failure status. Linked only into the executable, with the shell backend and
// the generated front-end table.
#pragma once

#include "app/commands/command_table.h"
#include "shell/app_context.h"

namespace zarvel {

[[noreturn]] void run();

// The same with stand-ins for what the commands use: test builds of the
// application point the updater at a test's release server.
[[noreturn]] void run(const CommandTools& tools);

// The same built from `context` instead of the compiled-in app_context().
[[noreturn]] void run(const CommandTools& tools, const AppContext& context);

}  // namespace zarvel
