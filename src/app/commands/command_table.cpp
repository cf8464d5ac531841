/*
 * Dispatches the page's commands by name to small handlers that read their arguments, call the
 * scan, preview, batch, opener and update operations and answer the call. handle_command first
 * refuses names outside kCommandNames by returning false. It then serves the commands that need no
 * AppState, and only after that fetches the managed state, so a missing state fails only the
 * commands that use it. Each empty CommandTools member falls back to the real system tool or the
 * compiled-in configuration.
 */
#include "app/commands/command_table.h"

#include <algorithm>
#include <string>
#include <utility>

#include "app/commands/way_out.h"
#include "app/exporting.h"
#include "filters/presets.h"
#include "media/analysis.h"
#include "media/source_path.h"
#include "media/tools.h"
#include "model/app_config.h"

namespace zarvel {

// The request argument of start_batch_export, read by the shell.
ReadError read_json(const Json& value, ExportRequest& out) {
  return read_export_request(value, out);
}

namespace {

// Answers `result` as JSON null or its error text.
void answer_done(shell::CommandCall& call, const Result<void>& result) {
  if (result) {
    call.resolve(nullptr);
  } else {
    call.reject(result.error());
  }
}

void analyze(shell::CommandCall& call, AppState& state, const CommandTools& tools) {
  auto id = call.arg<std::string>("id");
  // A missing or mistyped argument has already been answered by the shell, so returning here
  // leaves no call unanswered.
  if (!id) return;
  VideoItem item;
  {
    // The lock is held only to copy one item, so the analysis below runs with the map free; a
    // broken lock is answered as an internal error.
    auto videos = state.videos.lock();
    if (!videos) return call.reject("Erro interno de estado.");
    auto found = (*videos)->find(*id);
    if (found == (*videos)->end()) return call.reject("Vídeo não encontrado.");
    item = found->second;
  }
  // The scan registered the clip's real path: a name that is not UTF-8 is
  // measured from the file itself, not from its lossy text.
  MediaServer server = state.server;
  std::filesystem::path source = source_path(
      item, [&server](std::string_view media_id) { return server.registered_path(media_id); });
  // An empty tools.ffmpeg makes find_binary look for ffmpeg again on every call.
  std::string ffmpeg = tools.ffmpeg.empty() ? find_binary("ffmpeg") : tools.ffmpeg;
  call.resolve(to_json(analyze_video_auto(item, source, ffmpeg)));
}

void scan(shell::CommandCall& call, AppState& state, const CommandTools& tools) {
  auto path = call.arg<std::string>("path");
  if (!path) return;
  // A failed scan is answered with its user text; a successful one lists the items in the folder's
  // listing order.
  auto items = scan_folder(state, *path, tools.probe);
  if (!items) return call.reject(items.error());
  Json list = Json::array();
  for (const VideoItem& item : *items) list.push_back(to_json(item));
  call.resolve(std::move(list));
}

void preview(shell::CommandCall& call, AppState& state, const CommandTools& tools) {
  auto id = call.arg<std::string>("id");
  if (!id) return;
  auto address = state.server.create_preview_proxy(*id, tools.preview);
  if (!address) return call.reject(address.error());
  call.resolve(std::move(*address));
}

void start_batch(shell::CommandCall& call, AppState& state, const CommandTools& tools) {
  auto request = call.arg<ExportRequest>("req");
  if (!request) return;
  shell::AppHandle app = call.app();
  // The sink captures the app handle by value because it goes on living on the batch thread after
  // this call returns; a failed emit is ignored, so the batch does not stop over an event that
  // could not be sent.
  EventSink events(
      [app](std::string_view name, const Json& payload) { (void)app.emit(name, payload); });
  BatchStartOptions options = tools.batch;
  // Only filled when the given options bring no lookup; the server handle is copied into the
  // lambda so it outlives this call.
  if (!options.tools.registered_path) {
    // Clips whose names are not UTF-8 are read through the paths the scan registered.
    MediaServer server = state.server;
    options.tools.registered_path = [server](std::string_view media_id) {
      return server.registered_path(media_id);
    };
  }
  // Answers null once the batch thread is started, or the refusal or thread error text.
  answer_done(call, start_batch_export(state, std::move(events), std::move(*request), options));
}

void open_a_folder(shell::CommandCall& call, const CommandTools& tools) {
  auto path = call.arg<std::string>("path");
  if (!path) return;
  std::string opener =
      tools.openers.folder.empty() ? system_openers().folder : tools.openers.folder;
  answer_done(call, open_folder(*path, opener));
}

void open_a_site(shell::CommandCall& call, const CommandTools& tools) {
  auto url = call.arg<std::string>("url");
  if (!url) return;
  std::string opener = tools.openers.page.empty() ? system_openers().page : tools.openers.page;
  // Both fallbacks are taken separately, so a test may replace the opener and keep the configured
  // prefixes.
  auto prefixes =
      tools.site_prefixes.empty() ? app_config().allowed_site_prefixes : tools.site_prefixes;
  answer_done(call, open_site(*url, prefixes, opener));
}

}  // namespace

bool handle_command(shell::CommandCall& call, const CommandTools& tools) {
  const std::string& name = call.name();
  // The comparison is exact and byte for byte: "Scan_folder" or a name with a trailing space is
  // not one of the table's.
  if (std::find(std::begin(kCommandNames), std::end(kCommandNames), name) ==
      std::end(kCommandNames)) {
    return false;
  }
  // The commands up to update_install need no AppState and are served before it is fetched.
  if (name == "get_presets") {
    call.resolve(presets_json());
    return true;
  }
  if (name == "app_version") {
    call.resolve(call.app().package_version());
    return true;
  }
  if (name == "open_folder") {
    open_a_folder(call, tools);
    return true;
  }
  if (name == "open_site") {
    open_a_site(call, tools);
    return true;
  }
  if (name == "update_check") {
    update_check_command(call, tools.updater ? *tools.updater : app_updater_settings());
    return true;
  }
  if (name == "update_installed") {
    call.resolve(update::UPDATE_INSTALLED.load());
    return true;
  }
  if (name == "update_install") {
    std::function<void()> way_out;
    // Without a managed state the installation still runs, but with no way_out, so nothing is
    // cancelled or removed before the restart.
    if (auto state = call.state<AppState>()) {
      way_out = [state] { end_work_at_exit(*state); };
    }
    // The function exporting is passed rather than its value, so the installer reads EXPORTING at
    // the moment it checks.
    update_install_command(call, exporting, tools.updater ? *tools.updater : app_updater_settings(),
                           std::move(way_out));
    return true;
  }

  // Every remaining name needs the AppState; the state is fetched only at this point.
  auto state = call.state<AppState>();
  if (!state) {
    call.reject("Erro interno de estado.");
    return true;
  }
  if (name == "scan_folder") {
    scan(call, *state, tools);
  } else if (name == "analyze_video") {
    analyze(call, *state, tools);
  } else if (name == "prepare_preview_proxy") {
    preview(call, *state, tools);
  } else if (name == "start_batch_export") {
    start_batch(call, *state, tools);
  } else if (name == "cancel_batch_export") {
    cancel_batch_export(*state);
    call.resolve(nullptr);
  } else if (name == "running_batch_export") {
    // null when no batch runs, else the latest batch's totals and last progress payload.
    call.resolve(state->running_batches->latest());
  }
  // Each of the table's thirteen names is matched by exactly one branch above, so true here always
  // means the call was answered or handed on.
  return true;
}

}  // namespace zarvel
