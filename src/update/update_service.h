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

// The new bundle is in place: set by the update_install call whose
// installation succeeded, before it restarts; never cleared. When the restart
// fails, this process goes on as the replaced version: it neither installs
// nor exports, and the user opens the program again.
extern std::atomic<bool> UPDATE_INSTALLED;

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

// The same for an error of the updater serving the executable at
// `executable_path`: the markers are looked for in the updater's own wording
// only, never in a local path the text quotes (a folder named "dns-backups").
std::string friendly(std::string_view error_text, std::string_view executable_path);

// When the new bundle is in place but could not be started.
inline constexpr std::string_view kInstalledOpenAgain =
    "A atualização foi instalada. Abra o Zarvel de novo para usar a nova versão.";

// One complete check: null when there is no newer release, else an
// UpdateInfo. Fails with the friendly text.
Result<Json> update_check(const UpdaterSettings& settings);

// What an installation needs from the shell.
struct InstallHooks {
  // Sends an event to the page; failures are the shell's to ignore.
  std::function<void(std::string_view event, const Json& payload)> emit;
  // Starts the new bundle's executable and ends this process; returns only
  // when it cannot (the new process does not start, or the application has
  // ended), with the reason.
  std::function<Result<void>(const std::filesystem::path& executable)> restart;
};

// Fresh check, download with `update_progress` events, `update_installing`,
// verification and installation by the updater; answers the new bundle's
// executable. Fails with the friendly text, or "O Zarvel já está na versão
// mais recente.".
Result<std::filesystem::path> install(const UpdaterSettings& settings, const InstallHooks& hooks);

// Reads EXPORTING: whether a batch export runs.
using ExportingFlag = std::function<bool()>;

// The command body: refuses while `exporting()` is true, outside an installed
// bundle, and while another installation runs; then install() and
// hooks.restart. A restart that fails after the new bundle is in place
// answers kInstalledOpenAgain, and so does every later call.
Result<void> update_install(const ExportingFlag& exporting, const UpdaterSettings& settings,
                            const InstallHooks& hooks);

}  // namespace zarvel::update
