// Runs the real shell (WebKitGTK window, web view, bridge) on a small test
// page whose script is given by the test, with a test command table.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "common/json.h"
#include "shell/app_context.h"
#include "shell/shell.h"

namespace zarvel::testing {

// The test context: the program's configuration opening "test.html", with the
// test page's files and the four files of ui/.
AppContext test_context();

struct PageOutcome {
  bool finished = false;  // the page reported back (else the watchdog closed it)
  Json result;            // what the script returned
  std::string error;      // or the text it threw
  // The watchdog closed the window (nothing else did in time).
  bool timed_out = false;
};

struct PageTest {
  // Body of an async function of `z` (the shell's global object) run by the page.
  std::string script;
  // Extra commands of the test table, by name. They run on the main loop (the
  // shell's command thread waits for them), so that they may use GTK.
  std::map<std::string, std::function<void(shell::CommandCall&)>> commands;
  // Commands that run where the program's own run: on the shell's command thread.
  std::map<std::string, std::function<void(shell::CommandCall&)>> thread_commands;
  // Called on the main thread when the application is built.
  std::function<void(const shell::AppHandle&)> on_start;
  // Keep the window open after the page reported (the test closes it).
  bool keep_open = false;
  // The window closes when the page has not reported within this time: only
  // a page that never reports meets it, even on a loaded machine, and it stays
  // inside ctest's time-out so that the test still ends its window.
  unsigned watchdog_seconds = 240;
  // What the application is built from.
  AppContext context = test_context();

  PageOutcome run();
  // The handle of the last run (its application has ended once run returns).
  shell::AppHandle app;
};

// Runs `work` on the main loop and waits for it. Any thread but the main one.
void run_on_main_loop(const std::function<void()>& work);

}  // namespace zarvel::testing
