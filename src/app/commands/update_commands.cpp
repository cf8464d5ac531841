/*
 * Builds the updater settings from the compiled-in configuration and runs the update check and
 * installation as tasks of the shell's runtime. The installation wraps each of its steps in the
 * window's while_running guard, sends its events through the app, and restarts through the app
 * after first running way_out.
 */
#include "app/commands/update_commands.h"

#include "model/app_config.h"
#include "update/bundle.h"
#include "update/update_service.h"

namespace zarvel {

update::UpdaterSettings app_updater_settings() {
  const UpdaterConfig& config = app_config().updater;
  update::UpdaterSettings settings;
  // Only the first configured endpoint is used; with none the endpoint is an empty string.
  settings.endpoint = config.endpoints.empty() ? std::string() : std::string(config.endpoints[0]);
  settings.public_key = std::string(config.public_key);
  settings.ca_file = std::string(config.ca_file);
  settings.current_version = std::string(app_config().package.version);
  settings.executable_path = update::running_executable_path();
  return settings;
}

void update_check_command(shell::CommandCall& call, update::UpdaterSettings settings) {
  call.spawn([settings = std::move(settings)](shell::Responder responder, const shell::AppHandle&) {
    responder.answer(update::update_check(settings));
  });
}

void update_install_command(shell::CommandCall& call, update::ExportingFlag exporting,
                            update::UpdaterSettings settings, std::function<void()> way_out) {
  call.spawn(
      [exporting = std::move(exporting), settings = std::move(settings),
       way_out = std::move(way_out)](shell::Responder responder, const shell::AppHandle& app) {
        // Once the window has closed the attempt is abandoned: nothing is swapped.
        update::UpdaterSettings attempt = settings;
        attempt.unless_abandoned = [app](const std::function<void()>& step) {
          return app.while_running(step);
        };
        update::InstallHooks hooks{
            .emit = [app](std::string_view event,
                          const Json& payload) { (void)app.emit(event, payload); },
            .restart =
                [app, way_out](const std::filesystem::path& executable) {
                  // The restart leaves the program as closing the window does.
                  if (way_out) way_out();
                  // way_out has already run when the restart is tried, so if the restart fails the
                  // batches are cancelled and their partial files removed while the process goes
                  // on.
                  return app.restart(executable.string());
                }};
        Result<void> installed = update::update_install(exporting, attempt, hooks);
        // Reached only when the installation or the restart failed: success
        // restarts.
        if (!installed) responder.reject(installed.error());
      });
}

}  // namespace zarvel
