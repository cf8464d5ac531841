// A test build of the application's update road, without the window: its
// version and updater settings differ from the shipped configuration. It
// starts as the application does (removing what an earlier update left
// beside its bundle), then calls `update_install` through the command table
// (on the shell's asynchronous runtime) and records what happens.
//
// Usage: e2e_app ENDPOINT CA_FILE PUBLIC_KEY_FILE LOG_FILE
// Each start appends "started <version>" to the log; events, the way out
// before a restart, the answer and whether a replaced bundle still stands
// beside follow.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "app/commands/command_table.h"
#include "shell/async_runtime.h"
#include "shell/shell.h"
#include "update/bundle.h"

namespace {
namespace fs = std::filesystem;

void log_line(const std::string& log, const std::string& line) {
  std::string text = line + "\n";
  int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

bool replaced_bundle_beside(const std::string& executable) {
  auto location = zarvel::update::locate_bundle(executable);
  if (!location) return false;
  std::string prefix = zarvel::update::staging_prefix(*location);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(location->bundle.parent_path(), error)) {
    if (entry.path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

// Ends as the application does: the update task may still be running, and the
// libraries' exit handlers (OpenSSL's among them) must not run under it.
[[noreturn]] void end(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string log = argv[4];
  const std::string executable = zarvel::update::running_executable_path();
  log_line(log, "started " ZARVEL_E2E_VERSION);
  log_line(log, std::string("replaced bundle beside: ") +
                    (replaced_bundle_beside(executable) ? "yes" : "no"));
  zarvel::update::remove_update_leftovers(executable);
  log_line(log,
           std::string("after clean-up: ") + (replaced_bundle_beside(executable) ? "yes" : "no"));

  zarvel::update::UpdaterSettings settings;
  settings.endpoint = argv[1];
  settings.ca_file = argv[2];
  settings.public_key = read_all(argv[3]);
  settings.current_version = ZARVEL_E2E_VERSION;
  settings.executable_path = executable;

  auto services = std::make_shared<zarvel::shell::ShellServices>();
  services->emit = [log](std::string name, std::string payload) {
    log_line(log, "event " + name + " " + payload);
    return true;
  };
  services->package_version = ZARVEL_E2E_VERSION;
  services->runtime = std::make_shared<zarvel::shell::AsyncRuntime>(4);
  // Stands for a running window: the handle restarts only while one runs.
  int no_window = 0;
  services->backend = std::make_shared<zarvel::shell::BackendState>(&no_window);

  std::promise<zarvel::shell::Answer> answered;
  zarvel::shell::Responder responder("update_install", [&answered](zarvel::shell::Answer answer) {
    answered.set_value(std::move(answer));
  });
  zarvel::shell::CommandCall call("update_install", zarvel::Json::object(), std::move(responder),
                                  zarvel::shell::AppHandle(services), {});
  // The application's way out runs right before the restart: its turn shows in the log.
  zarvel::update_install_command(
      call, [] { return false; }, settings, [log] { log_line(log, "way out"); });
  // On success the process restarts into the new bundle before this answers.
  auto answer = answered.get_future();
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    log_line(log, "no answer");
    end(1);
  }
  auto result = answer.get();
  log_line(log, "answer " + (result ? zarvel::json_text(*result) : result.error()));
  end(0);
}
