// A page from a remote address shown in the window gets nothing: no script
// object, and its messages to the back end are refused (own commands too).
// The window refuses to go to such a page at all; here that guard is lifted,
// so that the bridge's own check is the one tested.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/unique_fd.h"
#include "page_test_harness.h"
#include "shell/gtk/gtk_shell.h"

namespace zarvel::testing {
namespace {

// The page reports whether the shell's global object exists. It then posts a command and an
// operation straight to the message handler with an empty token, and POSTs the report to its own
// server. A rejected postMessage is recorded as {threw: ...} instead of stopping the report.
constexpr const char* kRemotePage = R"(<!DOCTYPE html><html><body><script>
(async () => {
  const report = { shellObject: typeof window.__ZARVEL__ };
  const post = async (message) => {
    try {
      return JSON.parse(await window.webkit.messageHandlers.zarvel.postMessage(JSON.stringify(message)));
    } catch (error) {
      return { threw: String(error) };
    }
  };
  report.command = await post({ t: '', k: 'cmd', n: 'remote_probe', a: {} });
  report.operation = await post({ t: '', k: 'op', n: 'app|version', a: {} });
  await fetch('/report', { method: 'POST', body: JSON.stringify(report) });
})();
</script></body></html>)";

// A one-request-per-connection HTTP server on 127.0.0.1: serves the remote
// page and keeps the body of the page's report.
class RemoteSite {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free loopback port, which
  // getsockname reads back into port_.
  RemoteSite() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stopping_ is set before the shutdown, which wakes the blocked accept. accept then fails, so
  // serve returns and join ends.
  ~RemoteSite() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }
  std::string report() {
    std::lock_guard lock(mutex_);
    return report_;
  }
  // Called on the server thread after the report is stored.
  std::function<void()> on_report;

 private:
  // Handles one request per connection. It reads until the blank line ending the headers, plus
  // Content-Length more bytes, or until the peer stops sending. For example, headers ending at
  // offset 120 with Content-Length 50 stop the read once 174 bytes are in.
  void serve() {
    while (!stopping_) {
      UniqueFd connection(::accept(listener_.get(), nullptr, nullptr));
      if (!connection.valid()) return;
      std::string request;
      char buffer[4096];
      size_t header_end = std::string::npos, wanted = 0;
      while (true) {
        ssize_t n = ::read(connection.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
        if (header_end == std::string::npos &&
            (header_end = request.find("\r\n\r\n")) != std::string::npos) {
          auto at = request.find("Content-Length: ");
          // 16 is the length of "Content-Length: ". With no such header, only the headers are
          // awaited.
          wanted = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
        }
        if (header_end != std::string::npos && request.size() >= header_end + 4 + wanted) break;
      }
      // Any request other than POST /report gets the page, whatever its path. The report gets an
      // empty 200 reply.
      bool is_report = request.starts_with("POST /report");
      std::string body = is_report ? "" : kRemotePage;
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)::write(connection.get(), answer.data(), answer.size());
      if (is_report && header_end != std::string::npos) {
        {
          std::lock_guard lock(mutex_);
          // The body is everything after the blank line that ends the headers.
          report_ = request.substr(header_end + 4);
        }
        if (on_report) on_report();
      }
    }
  }

  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string report_;
  std::thread thread_;
};

// The embedded page calls the probe once and then navigates to the remote page. The remote page's
// report closes the window; the watchdog closes it if no report comes. keep_open is set because
// the embedded page never sends test_done.
TEST(ShellGrant, ARemotePageGetsNothing) {
  RemoteSite site;
  std::atomic<int> probe_calls{0};
  PageTest test;
  test.keep_open = true;
  test.commands["remote_probe"] = [&](shell::CommandCall& call) {
    ++probe_calls;
    call.resolve(nullptr);
  };
  // Disconnecting every decide-policy handler lifts the window's navigation guard, so the remote
  // page loads and the bridge's own check is the one tested.
  test.on_start = [&](const shell::AppHandle& app) {
    site.on_report = [app] { app.close(); };
    WebKitWebView* view = shell::gtk_main_web_view(app);
    const guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    while (gulong handler = g_signal_handler_find(view, G_SIGNAL_MATCH_ID, decide, 0, nullptr,
                                                  nullptr, nullptr)) {
      g_signal_handler_disconnect(view, handler);
    }
  };
  test.commands["remote_address"] = [&](shell::CommandCall& call) {
    call.resolve("http://127.0.0.1:" + std::to_string(site.port()) + "/remote.html");
  };
  // The embedded page proves the probe works, then leaves for the remote page.
  test.script = R"(
    await z.invoke('remote_probe');
    window.location.href = await z.invoke('remote_address');
    await new Promise(() => {});)";
  // The outcome is ignored: the embedded page never reports, and the checks use the site's report
  // instead.
  test.run();
  // A second call would mean the remote page's command reached the test's command table.
  ASSERT_EQ(probe_calls.load(), 1) << "only the embedded page's call may reach the command";
  auto parsed = parse_json(site.report());
  ASSERT_TRUE(parsed.ok()) << "no report from the remote page: " << site.report();
  const Json& report = *parsed;
  EXPECT_EQ(report["shellObject"], "undefined");
  // Both the command and the operation come back as an error object carrying the shell's
  // not-allowed text for that name.
  EXPECT_EQ(report["command"], (Json{{"err", shell::not_allowed_text("remote_probe")}}));
  EXPECT_EQ(report["operation"], (Json{{"err", shell::not_allowed_text("app|version")}}));
}

}  // namespace
}  // namespace zarvel::testing
