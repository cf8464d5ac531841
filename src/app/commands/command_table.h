// The command table: the thirteen commands the page may call, dispatched by
// their exact names (case and every byte count). Plain C++: the desktop
// window and the test host hand it the very same calls. A name outside the
// table, a missing argument or one of the wrong type is answered by the shell
// with its own text and no body runs.
//
// Thread: the shell's command thread, one call at a time; `update_check` and
// `update_install` continue on the shell's asynchronous runtime.
// `update_installed` answers whether an update's new bundle stands while this
// process, whose restart failed, goes on: a page loaded again learns it there.
// `running_batch_export` answers the batch a page loaded while it runs shows
// at once: null when none runs, else the most recently started batch that has
// not sent its "batch-done", as {"totalFiles", "slowAll", "progress"} with its
// last "batch-progress" payload, or null before its first.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "app/commands/batch_commands.h"
#include "app/commands/open_commands.h"
#include "app/commands/scan_folder.h"
#include "app/commands/update_commands.h"
#include "shell/shell.h"

namespace zarvel {

inline constexpr std::string_view kCommandNames[] = {
    "get_presets",         "scan_folder",         "analyze_video",  "prepare_preview_proxy",
    "start_batch_export",  "cancel_batch_export", "open_folder",    "open_site",
    "app_version",         "update_check",        "update_install", "update_installed",
    "running_batch_export"};

// What the commands use of the system; empty members take the real ones.
// Tests put stand-ins here.
struct CommandTools {
  ProbeFunction probe;                              // scan_folder
  Openers openers;                                  // open_folder, open_site
  std::span<const std::string_view> site_prefixes;  // empty: the configuration's
  BatchStartOptions batch;                          // start_batch_export
  PreviewProxyOptions preview;                      // prepare_preview_proxy
  std::string ffmpeg;                               // analyze_video
  // update_check, update_install; empty: the compiled-in settings.
  std::optional<update::UpdaterSettings> updater;
};

// The shell's command handler. The managed state must be an AppState. True
// when the name is one of the table's (the call is answered now or later).
bool handle_command(shell::CommandCall& call, const CommandTools& tools = {});

}  // namespace zarvel
