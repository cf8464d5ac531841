#include "run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "app/app_state.h"
#include "app/commands/command_table.h"
#include "app/commands/way_out.h"
#include "app/exporting.h"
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

}  // namespace

void run() {
  run(CommandTools{});
}

void run(const CommandTools& tools) {
  run(tools, app_context());
}

void run(const CommandTools& tools, const AppContext& context) {
  // After an update the replaced bundle waits beside this one until now.
  update::remove_update_leftovers(update::running_executable_path());

  raise_open_file_limit();
  auto server = MediaServer::start();
  if (!server) stop("Falha ao iniciar servidor local de mídia", server.error());

  shell::Builder builder;
  builder.plugin(shell::Plugin::dialog);
  builder.plugin(shell::Plugin::updater);  // endpoint and key: app_config().updater
  auto state = std::make_shared<AppState>(std::move(*server));
  builder.manage(state);
  builder.setup([](const shell::AppHandle&) -> Result<void> { return {}; });
  builder.handler([tools](shell::CommandCall& call) { return handle_command(call, tools); });

  // The window tells the user when giving up on its page would cancel an export.
  AppContext window_context = context;
  window_context.exporting = [] { return exporting(); };
  Result<void> ran = std::move(builder).build_and_run(window_context);
  // The window is closed: nothing waits for a running command or batch, but
  // their partial files do not stay behind.
  end_work_at_exit(*state);
  if (!ran) stop("Erro ao iniciar Zarvel", ran.error());

  // The window has closed. A command or an update task may still be
  // running: it is abandoned here, its children end with the process (an
  // update swaps nothing once the window has closed; what it left beside the
  // bundle goes at the next start), and the libraries' exit handlers must not
  // run under it.
  std::fflush(nullptr);
  std::_Exit(EXIT_SUCCESS);
}

}  // namespace zarvel
