#include "run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "app/app_state.h"
#include "app/update_commands.h"
#include "common/open_file_limit.h"
#include "shell/app_context.h"
#include "shell/shell.h"
#include "stream/media_server.h"
#include "update/bundle.h"

namespace zarvel {
namespace {

[[noreturn]] void stop(std::string_view what, std::string_view error) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(error.size()), error.data());
  std::exit(EXIT_FAILURE);
}

// No batch command exists yet, so no batch can run: the update installation
// reads this until the batch commands own EXPORTING.
bool no_batch_running() {
  return false;
}

// The commands the page may call. For now the version and the updates; the
// rest of the table (scan, analysis, preview copies, batch, folders) joins here.
bool handle_command(shell::CommandCall& call) {
  if (call.name() == "app_version") {
    call.resolve(call.app().package_version());
    return true;
  }
  if (call.name() == "update_check") {
    update_check_command(call);
    return true;
  }
  if (call.name() == "update_install") {
    update_install_command(call, no_batch_running);
    return true;
  }
  return false;
}

}  // namespace

void run() {
  // After an update the replaced bundle waits beside this one until now.
  update::remove_update_leftovers(update::running_executable_path());

  raise_open_file_limit();
  auto server = MediaServer::start();
  if (!server) stop("Falha ao iniciar servidor local de mídia", server.error());

  shell::Builder builder;
  builder.plugin(shell::Plugin::dialog);
  builder.plugin(shell::Plugin::updater);  // endpoint and key: app_config().updater
  builder.manage(std::make_shared<AppState>(std::move(*server)));
  builder.setup([](const shell::AppHandle&) -> Result<void> { return {}; });
  builder.handler(handle_command);

  Result<void> ran = std::move(builder).build_and_run(app_context());
  if (!ran) stop("Erro ao iniciar Zarvel", ran.error());
}

}  // namespace zarvel
