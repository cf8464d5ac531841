// The page's update commands on the shell: `update_check` and
// `update_install` run as tasks of the asynchronous runtime with the
// compiled-in updater settings; their bodies are in update/update_service.h.
#pragma once

#include <functional>

#include "shell/shell.h"
#include "update/update_service.h"
#include "update/updater.h"

namespace zarvel {

// The updater's settings: endpoint and key from the configuration, the
// configured version and the running executable.
update::UpdaterSettings app_updater_settings();

// Hands the call to the runtime; it answers null or an UpdateInfo.
void update_check_command(shell::CommandCall& call,
                          update::UpdaterSettings settings = app_updater_settings());

// Hands the call to the runtime; on success the application restarts into the
// new bundle and the call is never answered. `exporting` is the process's
// EXPORTING flag; `way_out`, when given, runs right before the restart: the
// steps the application takes whenever it ends (running batches' partial files).
void update_install_command(shell::CommandCall& call, update::ExportingFlag exporting,
                            update::UpdaterSettings settings = app_updater_settings(),
                            std::function<void()> way_out = {});

}  // namespace zarvel
