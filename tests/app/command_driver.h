// Drives the command table as the shell does: a name and the JSON text of the
// arguments go in through the shell's own delivery, the answer comes out as
// the page would receive it, and the events the commands emit are recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "app/commands/command_table.h"
#include "app/exporting.h"
#include "common/json.h"
#include "shell/async_runtime.h"
#include "shell/page_bridge.h"
#include "shell/shell.h"
#include "stream/http_client.h"

namespace zarvel::testing {

class CommandDriver {
 public:
  CommandDriver() {
    auto server = MediaServer::start();
    state = std::make_shared<AppState>(std::move(*server));
    services_->package_version = "0.3.4";
    services_->runtime = std::make_shared<shell::AsyncRuntime>(2);
    services_->emit = [events = events_](std::string name, std::string payload) {
      std::lock_guard lock(events->mutex);
      events->list.emplace_back(std::move(name), *parse_json(payload));
      events->exporting.push_back(exporting());
      return true;
    };
  }

  // {"ok": value} or {"err": text}, as the page's promise settles.
  Json call(const std::string& name, const std::string& args_json = "{}") {
    auto reply = std::make_shared<std::promise<Json>>();
    auto answer = reply->get_future();
    shell::Responder responder(name, [reply](shell::Answer a) {
      reply->set_value(a.ok() ? Json{{"ok", a.value()}} : Json{{"err", a.error()}});
    });
    shell::PageMessage message{shell::PageMessage::Kind::command, "", name, *parse_json(args_json)};
    shell::deliver_command([this](shell::CommandCall& c) { return handle_command(c, tools); },
                           std::move(message), std::move(responder), shell::AppHandle(services_),
                           std::any(state));
    if (answer.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      return Json{{"err", "no answer"}};
    }
    return answer.get();
  }

  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(events_->mutex);
    return events_->list;
  }
  // EXPORTING as each batch-done was sent.
  std::vector<bool> exporting_at_done() const {
    std::lock_guard lock(events_->mutex);
    std::vector<bool> out;
    for (std::size_t i = 0; i < events_->list.size(); ++i) {
      if (events_->list[i].first == "batch-done") out.push_back(events_->exporting[i]);
    }
    return out;
  }
  std::vector<Json> events_named(const std::string& name) const {
    std::vector<Json> out;
    for (auto& [event, payload] : events()) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }

  // From here on the commands see an open window: the steps that happen only
  // while the application runs (an update's swap and restart) go ahead.
  void open_window() { services_->backend = std::make_shared<shell::BackendState>(&window_); }

  std::shared_ptr<AppState> state;
  CommandTools tools;

 private:
  struct Events {
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> list;
    std::vector<bool> exporting;  // EXPORTING as each event was sent
  };
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<shell::ShellServices> services_ = std::make_shared<shell::ShellServices>();
  int window_ = 0;
};

// The status line of a one-byte GET of `id`'s stream address: a 206 while
// the id is registered, a 404 when not.
inline std::string stream_status(AppState& state, const std::string& id) {
  std::string url = state.server.stream_url(id);
  std::string target = url.substr(url.find('/', std::string("http://").size()));
  std::string response = http_exchange(
      state.server.port(),
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(state.server.port()) +
          "\r\nRange: bytes=0-0\r\n\r\n");
  return response.substr(0, response.find("\r\n"));
}

// The arguments of start_batch_export: every clip of `clips`, scanned through
// the driver, exported into `dest`.
inline Json request_for(CommandDriver& driver, const std::filesystem::path& clips,
                        const std::filesystem::path& dest) {
  Json items = driver.call("scan_folder", json_text(Json{{"path", clips.string()}}));
  EXPECT_TRUE(items.contains("ok")) << items.dump();
  return Json{{"req",
               {{"destDir", dest.string()},
                {"presetId", "natural_nitido"},
                {"intensity", 0.8},
                {"sharpness", "precise"},
                {"sizeMode", "high"},
                {"slowAll", false},
                {"videos", items.value("ok", Json::array())}}}};
}

inline Json ok(Json value) {
  return Json{{"ok", std::move(value)}};
}
inline Json err(const std::string& text) {
  return Json{{"err", text}};
}

}  // namespace zarvel::testing
