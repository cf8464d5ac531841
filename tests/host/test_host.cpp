// zarvel_test_host: the page (ui/, read from disk on every request) and the
// real command table over loopback HTTP, so that a browser drives the real
// page against the real back end. The page gets the shell's own page bridge
// (src/shell/page_bridge.js) behind a small stand-in for the web view's
// channel. How to start it: src/shell/test_host.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/commands/command_table.h"
#include "app/exporting.h"
#include "common/json.h"
#include "common/unique_fd.h"
#include "host_http.h"
#include "model/app_config.h"
#include "shell/async_runtime.h"
#include "shell/command_queue.h"
#include "shell/page_bridge.h"
#include "shell/shell.h"

namespace zarvel::host {
namespace {

namespace fs = std::filesystem;

// Inserted into each served HTML page so the bridge loads from the host's own route.
constexpr std::string_view kBridgeTag = "<script src=\"/__zarvel__/bridge.js\"></script>";

// Reads raw bytes; a file that cannot be opened reads as an empty string.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Chosen by exact, case-sensitive extension; anything unlisted goes out as
// application/octet-stream.
std::string content_type(const fs::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".mp4", "video/mp4"}};
  auto it = types.find(path.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

// The bridge goes in before any of the page's own scripts: right after <head>.
std::string with_bridge(std::string html) {
  std::size_t head = html.find("<head");
  std::size_t at = head == std::string::npos ? 0 : html.find('>', head);
  // Insert after the '>' that closes the <head tag, or at offset 0 when either is missing; for
  // "<html><head><title>" the tag goes at offset 12, before <title>.
  at = at == std::string::npos ? 0 : (head == std::string::npos ? 0 : at + 1);
  html.insert(at, kBridgeTag);
  return html;
}

// One page (one load of a document): what it listens to and its event stream.
struct Session {
  // Event names this page subscribed to; emit queues a batch only for these.
  std::set<std::string> listened;
  std::deque<std::string> pending;  // batches of [name, payload] pairs, as JSON text
  // Notified when a batch is queued; waited on with Host::mutex, which guards all three members.
  std::condition_variable wake;
};

// The folder picker, answered by the test: answers wait for dialogs and
// dialogs wait for answers, both first in, first out.
struct Picker {
  // At most one of the two queues holds entries: each side first takes from the other and queues
  // itself only when that one is empty.
  std::deque<Json> answers;
  std::deque<std::shared_ptr<shell::Responder>> dialogs;
};

// Shared by every connection thread; the mutex covers sessions and picker, not the other members.
struct Host {
  fs::path ui_dir;
  std::string bridge_script;
  // Every page message must carry this token; serve writes it into the bridge script.
  std::string token = shell::make_page_token();
  std::shared_ptr<AppState> state;
  std::shared_ptr<shell::ShellServices> services;
  shell::CommandQueue commands;
  CommandTools tools;  // the real ones, but for the updater's server when given

  std::mutex mutex;  // sessions and picker
  std::map<std::string, std::shared_ptr<Session>> sessions;
  Picker picker;

  // Created on first use, so a page's event stream and its messages share one Session whichever
  // arrives first.
  std::shared_ptr<Session> session(const std::string& id) {
    std::lock_guard lock(mutex);
    auto& held = sessions[id];
    if (!held) held = std::make_shared<Session>();
    return held;
  }

  bool emit(const std::string& name, const std::string& payload) {
    // The payload is already JSON text and goes in verbatim; only the name is encoded.
    std::string batch = "[[" + json_text(Json(name)) + "," + payload + "]]";
    std::lock_guard lock(mutex);
    for (auto& [id, session] : sessions) {
      if (!session->listened.contains(name)) continue;
      session->pending.push_back(batch);
      session->wake.notify_all();
    }
    // Reports success even when no page listens.
    return true;
  }

  void answer_picker(Json answer) {
    std::shared_ptr<shell::Responder> dialog;
    {
      std::lock_guard lock(mutex);
      if (picker.dialogs.empty()) {
        picker.answers.push_back(std::move(answer));
        return;
      }
      dialog = std::move(picker.dialogs.front());
      picker.dialogs.pop_front();
    }
    // Resolved after the lock is released, so the answer's sink never runs under the host mutex.
    dialog->resolve(std::move(answer));
  }

  void open_dialog(shell::Responder responder) {
    Json answer;
    {
      std::lock_guard lock(mutex);
      if (picker.answers.empty()) {
        // Parked until the test posts to /__test__/picker; the page's message request stays
        // blocked meanwhile.
        picker.dialogs.push_back(std::make_shared<shell::Responder>(std::move(responder)));
        return;
      }
      answer = std::move(picker.answers.front());
      picker.answers.pop_front();
    }
    responder.resolve(std::move(answer));
  }
};

// Answers the operations this host implements itself: fixed app facts from the config, the folder
// picker and event subscriptions; any other admitted operation is rejected by name.
void run_operation(Host& host, const std::string& session_id, const shell::PageMessage& message,
                   shell::Responder responder) {
  const std::string& op = message.name;
  const AppConfig& config = app_config();
  if (op == "app|version") return responder.resolve(std::string(config.package.version));
  if (op == "app|name") return responder.resolve(std::string(config.package.product_name));
  if (op == "app|identifier") return responder.resolve(std::string(config.package.identifier));
  if (op == "window|title") return responder.resolve(std::string(config.window.title));
  if (op == "dialog|open") return host.open_dialog(std::move(responder));
  if (op == "event|listen" || op == "event|unlisten") {
    std::string event;
    auto it = message.args.find("event");
    // A missing event argument is read from null, so its error text comes from read_string like
    // any bad value.
    if (ReadError error = read_string(it == message.args.end() ? Json() : *it, event)) {
      return responder.reject(shell::argument_error_text(op, "event", *error));
    }
    auto session = host.session(session_id);
    {
      // emit reads the listen set under this same mutex.
      std::lock_guard lock(host.mutex);
      if (op == "event|listen") {
        session->listened.insert(event);
      } else {
        session->listened.erase(event);
      }
    }
    return responder.resolve(nullptr);
  }
  responder.reject("operation `" + op + "` is not available in this shell");
}

// One message of the page; the envelope text comes back through the future.
std::string handle_message(Host& host, const std::string& session_id, const std::string& text) {
  // The sink may run on the command queue or much later for a parked dialog; the promise carries
  // the envelope back, and this thread blocks in get() until then.
  auto reply = std::make_shared<std::promise<std::string>>();
  std::future<std::string> envelope = reply->get_future();
  shell::AnswerSink sink = [reply](shell::Answer answer) {
    // Envelope shape: {"ok": value} on success, {"err": text} on refusal.
    Json out =
        answer.ok() ? Json{{"ok", std::move(answer.value())}} : Json{{"err", answer.error()}};
    reply->set_value(json_text(out));
  };
  Result<shell::PageMessage> message = shell::parse_page_message(text);
  // A message that failed to parse still gets a responder, named "?", so every path answers
  // through the sink.
  shell::Responder responder(message ? message->name : std::string("?"), std::move(sink));
  if (!message) {
    responder.reject(message.error());
  } else if (message->token != host.token) {
    responder.reject(shell::not_allowed_text(message->name));
  } else if (message->kind == shell::PageMessage::Kind::command) {
    // Message and responder are moved into a shared box that the queued task captures by copy.
    auto box = std::make_shared<std::pair<shell::PageMessage, shell::Responder>>(
        std::move(*message), std::move(responder));
    host.commands.post([&host, box] {
      shell::deliver_command(
          [&host](shell::CommandCall& call) { return handle_command(call, host.tools); },
          std::move(box->first), std::move(box->second), shell::AppHandle(host.services),
          std::any(host.state));
    });
  } else {
    // Operations are checked against the capability table as coming from the window named in the
    // config.
    shell::PageOrigin origin{app_config().window.name, true};
    if (!shell::operation_admitted(app_config().capability, message->name, origin)) {
      responder.reject(shell::not_allowed_text(message->name));
    } else {
      run_operation(host, session_id, *message, std::move(responder));
    }
  }
  return envelope.get();
}

// Holds the connection open as a server-sent event stream until a write fails.
void stream_events(Host& host, int fd, const std::string& session_id) {
  auto session = host.session(session_id);
  if (!write_all(fd,
                 "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                 "Cache-Control: no-store\r\nConnection: close\r\n\r\n: open\n\n")) {
    return;
  }
  std::unique_lock lock(host.mutex);
  for (;;) {
    // Wakes on a queued batch or after 10 s; waiting releases the mutex so emit can queue.
    session->wake.wait_for(lock, std::chrono::seconds(10),
                           [&] { return !session->pending.empty(); });
    std::string out;
    if (session->pending.empty()) {
      out = ": keep-alive\n\n";  // finds out whether the page is still there
    }
    while (!session->pending.empty()) {
      // Each batch becomes its own data: event, in queue order.
      out += "data: " + session->pending.front() + "\n\n";
      session->pending.pop_front();
    }
    // Written without the lock, so a slow page holds up neither emit nor other sessions.
    lock.unlock();
    bool sent = write_all(fd, out);
    lock.lock();
    if (!sent) return;
  }
}

void serve_file(Host& host, int fd, const std::string& url_path) {
  // The root URL maps to the window's page file.
  std::string relative = url_path == "/" ? "/" + std::string(app_config().window.page) : url_path;
  // relative_path drops the leading slash and lexically_normal folds . and .., so "/a/../../x"
  // becomes "../x", refused below, while "/css/../index.html" becomes "index.html".
  fs::path path = fs::path(relative).relative_path().lexically_normal();
  if (path.empty() || path.begin()->string() == "..") {
    write_response(fd, 403, "text/plain", "forbidden");
    return;
  }
  fs::path full = host.ui_dir / path;
  std::error_code error;
  // Directories and missing files both answer 404; the error_code keeps the check from throwing.
  if (!fs::is_regular_file(full, error)) {
    write_response(fd, 404, "text/plain", "not found");
    return;
  }
  std::string body = read_whole(full);
  // Only HTML pages get the bridge tag.
  if (full.extension() == ".html") body = with_bridge(std::move(body));
  write_response(fd, 200, content_type(full), body);
}

// A snapshot for the test driver: dialogs waiting, answers queued, whether an export runs, and the
// media server's port.
Json host_state(Host& host) {
  std::lock_guard lock(host.mutex);
  return Json{{"dialogsWaiting", host.picker.dialogs.size()},
              {"answersQueued", host.picker.answers.size()},
              {"exporting", exporting()},
              {"mediaPort", host.state->server.port()}};
}

void serve(Host& host, UniqueFd client) {
  int fd = client.get();
  auto request = read_request(fd);
  if (!request) return;
  const std::string& path = request->path;
  // The page names its session with ?s=; an absent s gives the empty id, a session like any other.
  std::string session_id = query_value(request->query, "s");
  if (path == "/__zarvel__/bridge.js") {
    std::string script = host.bridge_script;
    const std::string marker = "@PAGE_TOKEN@";
    // Only the first @PAGE_TOKEN@ is replaced.
    if (auto at = script.find(marker); at != std::string::npos) {
      script.replace(at, marker.size(), host.token);
    }
    write_response(fd, 200, "text/javascript; charset=utf-8", script);
  } else if (path == "/__zarvel__/message" && request->method == "POST") {
    // Always 200: success and refusal both travel inside the JSON envelope.
    write_response(fd, 200, "application/json", handle_message(host, session_id, request->body));
  } else if (path == "/__zarvel__/events") {
    // Any method opens the stream; serve returns only when the stream ends.
    stream_events(host, fd, session_id);
  } else if (path == "/__test__/picker" && request->method == "POST") {
    auto answer = parse_json(request->body);
    // Null stands for a cancelled dialog; the reply is the state after the answer was applied.
    if (!answer || !(answer->is_null() || answer->is_string() || answer->is_array())) {
      write_response(fd, 400, "text/plain", "the answer must be a path, a list of paths or null");
      return;
    }
    host.answer_picker(std::move(*answer));
    write_response(fd, 200, "application/json", json_text(host_state(host)));
  } else if (path == "/__test__/state") {
    write_response(fd, 200, "application/json", json_text(host_state(host)));
  } else if (request->method == "GET" || request->method == "HEAD") {
    serve_file(host, fd, path);
  } else {
    write_response(fd, 405, "text/plain", "method not allowed");
  }
}

// Status 2 marks bad arguments, the same status main uses when the page folder is missing.
int usage() {
  std::fprintf(stderr,
               "usage: zarvel_test_host [--ui DIR] [--port N] [--pick PATH]... [--pick-cancel]\n"
               "                        [--update-endpoint URL] [--update-ca FILE]\n"
               "                        [--update-pubkey TEXT] [--ffmpeg PATH]\n");
  return 2;
}

}  // namespace
}  // namespace zarvel::host

int main(int argc, char** argv) {
  using namespace zarvel;
  using namespace zarvel::host;
  Host host;
  // Default page folder in the build's source tree; --ui overrides it.
  host.ui_dir = ZARVEL_SOURCE_DIR "/ui";
  int port = 0;
  // The updater keeps the program's own settings except what the test names.
  update::UpdaterSettings updater = app_updater_settings();
  bool updater_changed = false;
  // Each option that takes a value needs one after it; an unknown option or a missing value ends
  // with usage.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--ui" && has_value) {
      host.ui_dir = argv[++i];
    } else if (arg == "--port" && has_value) {
      // 0, also what atoi gives for non-numbers, lets the kernel choose a free port, read back
      // after bind.
      port = std::atoi(argv[++i]);
    } else if (arg == "--pick" && has_value) {
      // Pre-queued answers go to the first dialogs in order; --pick-cancel queues null, the cancel
      // answer.
      host.picker.answers.push_back(Json(argv[++i]));
    } else if (arg == "--pick-cancel") {
      host.picker.answers.push_back(Json());
    } else if (arg == "--update-endpoint" && has_value) {
      updater.endpoint = argv[++i];
      updater_changed = true;
    } else if (arg == "--update-ca" && has_value) {
      updater.ca_file = argv[++i];
      updater_changed = true;
    } else if (arg == "--update-pubkey" && has_value) {
      updater.public_key = argv[++i];
      updater_changed = true;
    } else if (arg == "--ffmpeg" && has_value) {
      std::string ffmpeg = argv[++i];
      host.tools.ffmpeg = ffmpeg;
      host.tools.preview.ffmpeg = ffmpeg;
      // One path set in all three places the tools look for ffmpeg.
      host.tools.batch.tools.locate_ffmpeg = [ffmpeg] { return ffmpeg; };
    } else {
      return usage();
    }
  }
  if (updater_changed) host.tools.updater = std::move(updater);
  std::error_code error;
  if (!fs::is_directory(host.ui_dir, error)) {
    std::fprintf(stderr, "no page folder at %s\n", host.ui_dir.c_str());
    return 2;
  }
  // The page bridge wrapped between the host's two shim files; serve fills in the token per
  // request.
  host.bridge_script = read_whole(ZARVEL_SOURCE_DIR "/tests/host/host_shim_head.js") +
                       read_whole(ZARVEL_SOURCE_DIR "/src/shell/page_bridge.js") +
                       read_whole(ZARVEL_SOURCE_DIR "/tests/host/host_shim_tail.js");

  auto server = MediaServer::start();
  if (!server) {
    std::fprintf(stderr, "media server: %s\n", server.error().c_str());
    return 1;
  }
  host.state = std::make_shared<AppState>(std::move(*server));
  host.services = std::make_shared<shell::ShellServices>();
  // The lambda keeps a reference to host, which stays valid because main never leaves its accept
  // loop.
  host.services->emit = [&host](std::string name, std::string payload) {
    return host.emit(name, payload);
  };
  // There is no window to close.
  host.services->close_window = [] {};
  host.services->package_version = std::string(app_config().package.version);
  host.services->runtime = std::make_shared<shell::AsyncRuntime>(4);

  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int yes = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Listens on loopback only.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  // getsockname reads back the port actually bound, needed when port 0 was asked for.
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 64) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  // The page's origin may read the videos cross-origin, as the window's page does.
  host.state->server.add_allowed_origin("http://127.0.0.1:" +
                                        std::to_string(ntohs(address.sin_port)));
  // Flushed so a script reading stdout sees the address at once.
  std::printf("listening http://127.0.0.1:%u/\n", ntohs(address.sin_port));
  std::fflush(stdout);

  for (;;) {
    UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A failed accept is skipped and the loop keeps listening.
    if (!client.valid()) continue;
    // Each connection lives on its own thread until it is answered (event
    // streams until the page goes away); the host runs until it is killed.
    std::thread([&host, client = std::move(client)]() mutable {
      serve(host, std::move(client));
    }).detach();
  }
}
