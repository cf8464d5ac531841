// The update service behind the page's two update commands: the check
// (`update_check`, answering null or an UpdateInfo) and the installation
// (`update_install`, with its guards, progress events and restart), plus
// `friendly`, which turns any updater error into the user's text.
//
// Both run on the shell's asynchronous runtime. Checks share nothing and may
// run at any time; installations are kept apart by UPDATING alone.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "update/updater.h"

namespace zarvel::update {

// An installation is under way: set by the update_install call that passes
// its guards; cleared only by that call when it fails. After a successful
// installation it stays set until the process ends with the restart.
extern std::atomic<bool> UPDATING;

// The answer of update_check when a newer release exists.
struct UpdateInfo {
  std::string version;  // the newer release
  std::string current;  // the running version
  std::string notes;    // "" when the release has none
  std::string date;     // date_text of the publication date; "" when none
};

Json to_json(const UpdateInfo& info);

// The user's text for an updater error text (first matching group wins).
std::string friendly(std::string_view error_text);

// One complete check: null when there is no newer release, else an
// UpdateInfo. Fails with the friendly text.
Result<Json> update_check(const UpdaterSettings& settings);

// What an installation needs from the shell.
struct InstallHooks {
  // Sends an event to the page; failures are the shell's to ignore.
  std::function<void(std::string_view event, const Json& payload)> emit;
  // Starts the new bundle's executable and ends this process; returns only
  // when it cannot (the application has ended), with the reason.
  std::function<Result<void>(const std::filesystem::path& executable)> restart;
};

// Fresh check, download with `update_progress` events, `update_installing`,
// verification and installation by the updater, then hooks.restart. Fails
// with the friendly text, or "O Zarvel já está na versão mais recente.".
Result<void> install(const UpdaterSettings& settings, const InstallHooks& hooks);

// Reads EXPORTING: whether a batch export runs.
using ExportingFlag = std::function<bool()>;

// The command body: refuses while `exporting()` is true, outside an installed
// bundle, and while another installation runs; then install().
Result<void> update_install(const ExportingFlag& exporting, const UpdaterSettings& settings,
                            const InstallHooks& hooks);

}  // namespace zarvel::update
