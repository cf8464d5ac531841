// The test host as a browser test uses it: started as a program, it prints
// its address, serves the page with the bridge in front of the page's own
// scripts, answers commands with the real table, pushes events as they are
// emitted and lets the test answer the folder picker.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "common/json.h"
#include "stream/http_client.h"
#include "support/test_support.h"

// environ is passed to posix_spawn so that the host runs with the test's own environment.
extern char** environ;

namespace zarvel::testing {
namespace {

// Starts the host binary with its standard output on a pipe and reads only the first line to learn
// the port. On destruction it sends SIGTERM and waits for the child, so no process is left between
// tests. port stays 0 when that line does not match, and SetUp turns this into a failed assertion
// that shows the line.
class HostProcess {
 public:
  explicit HostProcess(std::vector<std::string> args) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, descriptor 1 becomes the pipe's write end and the read end is closed. Once the
    // parent also closes its own write end, a host that exits without printing a newline ends the
    // read loop at end of file.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // argv[0] is the host's own path, followed by the caller's arguments.
    args.insert(args.begin(), ZARVEL_TEST_HOST);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, ZARVEL_TEST_HOST, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The loop reads one byte at a time up to the first newline, so nothing past the address line
    // is consumed.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    first_line = line;
    std::smatch match;
    if (std::regex_match(line, match, std::regex(R"(listening http://127\.0\.0\.1:(\d+)/)"))) {
      port = static_cast<std::uint16_t>(std::stoi(match[1]));
    }
  }
  ~HostProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string first_line;
  std::uint16_t port = 0;

 private:
  pid_t pid_ = -1;
};

// Returns everything after the first blank line, or "" when there is no header end, which then
// fails both parse_json and the token regex.
std::string body_of(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

std::string get(std::uint16_t port, const std::string& target) {
  return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

std::string post(std::uint16_t port, const std::string& target, const std::string& body) {
  return http_exchange(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Members are built in declaration order, so ui_ exists before host_ is started with its path.
// index.html can be written after the start because the host reads files on each request, as the
// page-edit check shows.
class TestHost : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(ui_ / "index.html", "<!DOCTYPE html><html><head><title>t</title></head></html>");
    ASSERT_NE(host_.port, 0) << host_.first_line;
    std::string script = body_of(get(host_.port, "/__zarvel__/bridge.js"));
    std::smatch match;
    // The bridge script embeds a 32-hex-digit token, and message sends it back with every call. A
    // wrong token is refused.
    ASSERT_TRUE(std::regex_search(script, match, std::regex("TOKEN = '([0-9a-f]{32})'")));
    token_ = match[1];
  }
  // Posts {t, k, n, a} as JSON for the given session and parses the reply. An unparsable reply
  // becomes the string "unreadable", so comparisons fail instead of crashing.
  Json message(const std::string& kind, const std::string& name, Json args = Json::object(),
               const std::string& session = "s1") {
    Json sent{{"t", token_}, {"k", kind}, {"n", name}, {"a", std::move(args)}};
    auto reply =
        parse_json(body_of(post(host_.port, "/__zarvel__/message?s=" + session, json_text(sent))));
    return reply ? *reply : Json("unreadable");
  }
  TempDir ui_;
  // --pick sets the answer to the first folder-picker request. Later requests wait for the test to
  // answer.
  HostProcess host_{{"--ui", ui_.path().string(), "--pick", "/first/pick"}};
  std::string token_;
};

TEST_F(TestHost, ServesThePageWithTheBridgeFirst) {
  std::string page = get(host_.port, "/");
  // The bridge script tag must be the first thing in head, before the page's title.
  EXPECT_NE(page.find("<head><script src=\"/__zarvel__/bridge.js\"></script><title>"),
            std::string::npos)
      << page;
  EXPECT_NE(get(host_.port, "/__zarvel__/bridge.js").find("defineProperty(window, '__ZARVEL__'"), std::string::npos);
  // A path that climbs out of the ui folder gets 403, and a missing file gets 404.
  EXPECT_EQ(get(host_.port, "/../etc/passwd").substr(0, 12), "HTTP/1.1 403");
  EXPECT_EQ(get(host_.port, "/missing.js").substr(0, 12), "HTTP/1.1 404");
  // Page edits need no restart.
  write_file(ui_ / "app.js", "let edited = 1;");
  EXPECT_EQ(body_of(get(host_.port, "/app.js")), "let edited = 1;");
}

TEST_F(TestHost, AnswersCommandsAndOperationsLikeTheShell) {
  EXPECT_EQ(message("cmd", "app_version"), (Json{{"ok", "0.3.4"}}));
  EXPECT_EQ(message("op", "app|identifier"), (Json{{"ok", "com.quorindel.zarvel"}}));
  // Command names are matched with case, so "App_version" is not found.
  EXPECT_EQ(message("cmd", "App_version"), (Json{{"err", "command `App_version` not found"}}));
  EXPECT_EQ(message("op", "updater|check"),
            (Json{{"err", "operation `updater|check` not allowed"}}));
  token_ = "0";
  // With a wrong token, even a command is reported as an operation that is not allowed.
  EXPECT_EQ(message("cmd", "app_version"), (Json{{"err", "operation `app_version` not allowed"}}));
}

TEST_F(TestHost, TheTestAnswersTheFolderPicker) {
  EXPECT_EQ(message("op", "dialog|open", {{"directory", true}}), (Json{{"ok", "/first/pick"}}));
  // The second picker request blocks until the test answers it, so it runs on its own thread.
  auto waiting = std::async(std::launch::async, [&] {
    return message("op", "dialog|open", {{"directory", true}});
  });
  // Polls the host's state up to 200 times, 10 ms apart (about 2 s), until the host reports one
  // dialog waiting.
  for (int i = 0; i < 200; ++i) {
    if ((*parse_json(body_of(get(host_.port, "/__test__/state"))))["dialogsWaiting"] == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The request must still be blocked 100 ms later, which shows the host is waiting on the test
  // and not answering by itself.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  post(host_.port, "/__test__/picker", "null");
  EXPECT_EQ(waiting.get(), (Json{{"ok", nullptr}}));
}

TEST_F(TestHost, PushesTheEventsThePageListensTo) {
  TempDir clips, dest;
  make_clip(clips / "a.mp4");
  // Listening is registered, and the event stream opened, before the batch starts, so the
  // batch-done event cannot be missed.
  ASSERT_EQ(message("op", "event|listen", {{"event", "batch-done"}}), (Json{{"ok", nullptr}}));
  UniqueFd events = connect_loopback(host_.port);
  send_bytes(events.get(), "GET /__zarvel__/events?s=s1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Json items = message("cmd", "scan_folder", {{"path", clips.path().string()}});
  ASSERT_TRUE(items.contains("ok")) << items.dump();
  Json request{{"destDir", dest.path().string()},
               {"presetId", "auto"},
               {"intensity", 1},
               {"sharpness", "precise"},
               {"sizeMode", "high"},
               {"slowAll", false},
               {"videos", items["ok"]}};
  EXPECT_EQ(message("cmd", "start_batch_export", {{"req", request}}), (Json{{"ok", nullptr}}));
  std::string stream;
  char buffer[4096];
  // Receives until the first "\ndata: " line and then until the blank line that ends that event.
  // Each recv must return data, or the test stops.
  while (stream.find("\ndata: ") == std::string::npos) {
    ssize_t got = ::recv(events.get(), buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    stream.append(buffer, static_cast<std::size_t>(got));
  }
  while (stream.find("\n\n", stream.find("\ndata: ")) == std::string::npos) {
    ssize_t got = ::recv(events.get(), buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    stream.append(buffer, static_cast<std::size_t>(got));
  }
  // Adding 7 skips "\ndata: ". The payload is a JSON array of [name, data] pairs.
  std::size_t at = stream.find("\ndata: ") + 7;
  auto batch = parse_json(stream.substr(at, stream.find("\n\n", at) - at));
  ASSERT_TRUE(batch.ok()) << stream;
  EXPECT_EQ((*batch)[0][0], "batch-done");  // batch-progress is not listened to
  EXPECT_EQ((*batch)[0][1]["exportedCount"], 1);
}

}  // namespace
}  // namespace zarvel::testing
