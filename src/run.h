// The program's start-up: starts the loopback media server, assembles the
// shell's application (dialog and updater plugins, AppState, a start-up hook,
// the command handler), builds it from the compiled-in context and gives the
// main thread to the shell's event loop until the window closes.
//
// Call from main, on the main thread, before anything else. A failure on the
// way is fatal: its text goes to standard error and the process ends with a
// failure status. Linked only into the executable, with the shell backend and
// the generated front-end table.
#pragma once

namespace zarvel {

void run();

}  // namespace zarvel
