/*
 * Drives the media server over real loopback sockets and compares whole answers byte for byte.
 * Each fixture test starts a server and registers a 1000-byte pattern file as v0001 under the
 * run's token. ask() adds the token and a Host line naming the server, as the application's page
 * would; ask_exactly() sends the bytes untouched. Further tests build the accept loop and
 * ConnectionThreads by hand, with a fixed token and starters that refuse or record threads. They
 * check thread hand-off, stalls and limits, and finally parse_range on its own.
 */
#include "stream/media_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "common/open_file_limit.h"
#include "http_client.h"
#include "stream/accept_loop.h"
#include "stream/connection_threads.h"
#include "stream/http_connection.h"
#include "support/test_support.h"

namespace zarvel {
namespace {

namespace fs = std::filesystem;
using testing::http_exchange;
using testing::TempDir;

// Answers to requests without an Origin: no cross-origin grant at all.
constexpr std::string_view kNoContent =
    "HTTP/1.1 204 No Content\r\n"
    "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Range\r\n"
    "\r\n";
// The bodiless 404 every rejected request gets, whatever went wrong; 45 bytes long, as checked
// below.
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// Bytes cycle through 0..250, so a slice taken at an offset wrong by anything but a multiple of
// 251 differs from the expected slice.
std::string pattern_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// `origin`: the page origin the answer grants, if any.
std::string ok_header(std::string_view type, size_t length, std::string_view origin = "") {
  // The grant header goes after Accept-Ranges and before Connection, and only when an origin is
  // given.
  std::string grant =
      origin.empty() ? "" : "Access-Control-Allow-Origin: " + std::string(origin) + "\r\n";
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\nAccept-Ranges: bytes\r\n" + grant +
         "Connection: close\r\n\r\n";
}

// Content-Length counts the inclusive range, so 100-199 gives 100.
std::string partial_header(std::string_view type, size_t start, size_t end, size_t size,
                           std::string_view origin = "") {
  std::string grant =
      origin.empty() ? "" : "Access-Control-Allow-Origin: " + std::string(origin) + "\r\n";
  return "HTTP/1.1 206 Partial Content\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(end - start + 1) + "\r\nContent-Range: bytes " +
         std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size) +
         "\r\nAccept-Ranges: bytes\r\n" + grant + "Connection: close\r\n\r\n";
}

// Host line and token are added by ask().
std::string get(std::string_view target, std::string_view extra_lines = "") {
  // Extra lines must each end in CRLF; the final CRLF closes the header block.
  return "GET " + std::string(target) + " HTTP/1.1\r\n" + std::string(extra_lines) + "\r\n";
}

// Gives every test a running server, a 1000-byte v0001 registered under the run's token, and
// helpers that send one request per connection.
class MediaServerTest : public ::testing::Test {
 protected:
  // An ASSERT failing in SetUp stops the test before it touches server_.
  void SetUp() override {
    auto started = MediaServer::start();
    ASSERT_TRUE(started.ok()) << started.error();
    server_.emplace(std::move(*started));
    file_ = dir_ / "clip.mp4";
    contents_ = pattern_bytes(1000);
    testing::write_file(file_, contents_);
    // The token is read back from the stream address that register_media returns.
    token_ = testing::token_of(server_->register_media("v0001", file_));
  }
  // As the page asks: with the Host line and the token.
  std::string ask(std::string_view request) {
    // authorize puts the token into the target and the Host line after the request line, unless
    // the request has no line feed.
    return ask_exactly(testing::authorize(std::string(request), server_->port(), token_));
  }
  // Opens a fresh connection, sends the bytes and reads until the server closes.
  std::string ask_exactly(std::string_view request) {
    return http_exchange(server_->port(), request);
  }
  std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(server_->port()); }

  TempDir dir_;
  std::optional<MediaServer> server_;
  fs::path file_;
  std::string contents_;
  std::string token_;
};

// A port of 0 would mean none was bound; the address carries the chosen port and the run's token.
TEST_F(MediaServerTest, RegisterGivesTheStreamAddressOnTheChosenPort) {
  EXPECT_NE(server_->port(), 0);
  EXPECT_EQ(server_->register_media("v0002", file_),
            "http://127.0.0.1:" + std::to_string(server_->port()) + "/video/v0002?token=" + token_);
  EXPECT_EQ(token_, server_->access_token());
  // The token is 32 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(token_, std::regex("[0-9a-f]{32}"))) << token_;
}

// A range that is malformed, empty, reversed, starts at or past the end, or overflows 64 bits
// makes the server send the whole file with 200. It never sends 416. An end past the file is
// clamped: 100-5000 becomes 100-999. A suffix takes the last bytes: -100 becomes 900-999, and
// -5000 covers the file. Of several ranges, only the first is used.
TEST_F(MediaServerTest, ServesWholeFileOrTheFirstUsableRange) {
  struct Case {
    const char* range;  // nullptr: no Range line
    int start;          // -1: whole file with 200
    int end;
  };
  const Case cases[] = {
      {nullptr, -1, 0},
      {"bytes=0-", 0, 999},
      {"bytes=100-199", 100, 199},
      {"bytes=100-5000", 100, 999},
      {"bytes=-100", 900, 999},
      {"bytes=-5000", 0, 999},
      {"bytes=1000-", -1, 0},
      {"bytes=200-100", -1, 0},
      {"bytes=-0", -1, 0},
      {"bytes=0-1,5-9", 0, 1},
      {"bytes=+5-9", 5, 9},
      {"bytes=999-999", 999, 999},
      {"bytes=", -1, 0},
      {"bytes=-", -1, 0},
      {"bytes=5", -1, 0},
      {"bytes=a-9", -1, 0},
      {"bytes=5-x", -1, 0},
      {"Bytes=5-9", -1, 0},
      {"items=5-9", -1, 0},
      {"bytes=18446744073709551616-", -1, 0},
      {"bytes=5-18446744073709551616", -1, 0},
      {"bytes=0-18446744073709551615", 0, 999},
  };
  for (const Case& c : cases) {
    // No Range line at all when the case has none.
    std::string extra = c.range ? std::string("Range: ") + c.range + "\r\n" : "";
    // The expected 206 body is the inclusive slice, so the substring length is end - start + 1.
    std::string expected = c.start < 0 ? ok_header("video/mp4", 1000) + contents_
                                       : partial_header("video/mp4", c.start, c.end, 1000) +
                                             contents_.substr(c.start, c.end - c.start + 1);
    EXPECT_EQ(ask(get("/video/v0001", extra)), expected) << (c.range ? c.range : "no range");
  }
}

// Header names match in any case and spaces around the value are dropped. When Range appears twice
// the last line is used, and if that one is invalid the whole file is sent.
TEST_F(MediaServerTest, RangeLineIsFoundWhateverTheNameCaseAndTheLastOneCounts) {
  const std::string part = partial_header("video/mp4", 5, 9, 1000) + contents_.substr(5, 5);
  EXPECT_EQ(ask(get("/video/v0001", "range: bytes=5-9\r\n")), part);
  EXPECT_EQ(ask(get("/video/v0001", "RANGE:   bytes=5-9  \r\n")), part);
  EXPECT_EQ(ask(get("/video/v0001", "Range: bytes=0-0\r\nRange: bytes=5-9\r\n")), part);
  EXPECT_EQ(ask(get("/video/v0001", "Range: bytes=5-9\r\nRange: nonsense\r\n")),
            ok_header("video/mp4", 1000) + contents_);
  // Lines after the blank line are scanned too, and bare line feeds work.
  EXPECT_EQ(ask("GET /video/v0001\n\nRange: bytes=5-9\n"), part);
  // "X-Range:" is another header.
  EXPECT_EQ(ask(get("/video/v0001", "X-Range: bytes=5-9\r\n")),
            ok_header("video/mp4", 1000) + contents_);
}

// Only the exact word HEAD drops the body, also for a partial answer; a lowercase head gets the
// body like GET. A request line of one word makes that word the method, so the target is "/" and
// the answer is 404.
TEST_F(MediaServerTest, HeadGetsTheHeaderOnlyAndEveryOtherMethodIsServedLikeGet) {
  EXPECT_EQ(ask("HEAD /video/v0001 HTTP/1.1\r\n\r\n"), ok_header("video/mp4", 1000));
  EXPECT_EQ(ask("HEAD /video/v0001 HTTP/1.1\r\nRange: bytes=-10\r\n\r\n"),
            partial_header("video/mp4", 990, 999, 1000));
  for (const char* method : {"head", "POST", "DELETE", "BREW"}) {
    EXPECT_EQ(ask(std::string(method) + " /video/v0001 HTTP/1.1\r\n\r\n"),
              ok_header("video/mp4", 1000) + contents_)
        << method;
  }
  // A lone word is the method, so the target is "/" and the answer is 404.
  EXPECT_EQ(ask("/video/v0001\r\n\r\n"), kNotFound) << "a lone word is the method; target is /";
}

// An uppercase OPTIONS gets the 204 for any target, ignoring Range. A lowercase one is handled
// like GET, so "/nothing" gets 404.
TEST_F(MediaServerTest, OptionsAndNotFoundAreExactBytes) {
  ASSERT_EQ(kNotFound.size(), 45u);
  EXPECT_EQ(ask("OPTIONS /nothing HTTP/1.1\r\n\r\n"), kNoContent);
  EXPECT_EQ(ask("OPTIONS /video/v0001 HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n"), kNoContent);
  EXPECT_EQ(ask("options /nothing HTTP/1.1\r\n\r\n"), kNotFound);
  // Paths match case-sensitively and exactly: no percent-decoding, no trailing slash, no fragment
  // stripping.
  for (const char* target : {"/video/V0001", "/Video/v0001", "/video/", "/video/v0001/",
                             "/video/v0002", "/video/v%30001", "/", "/video/v0001#x"}) {
    EXPECT_EQ(ask(get(target)), kNotFound) << target;
  }
  // A lone line feed has an empty request line and gets the 404.
  EXPECT_EQ(ask("\n"), kNotFound);
  // Only the path is matched, so a query naming another video is ignored.
  EXPECT_EQ(ask(get("/video/v0001?t=3&x=/video/v0002")), ok_header("video/mp4", 1000) + contents_);
}

TEST_F(MediaServerTest, OnlyRequestsAddressedToTheServerItselfAreAnswered) {
  const std::string port = std::to_string(server_->port());
  // Any port other than the server's; port 1 uses 2 so the value never drops to 0.
  const std::string other_port = std::to_string(server_->port() == 1 ? 2 : server_->port() - 1);
  const std::string target = "/video/v0001?token=" + token_;
  struct Case {
    std::string header_lines;
    bool served;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", true},
      {"Host: localhost:" + port + "\r\n", true},
      {"host:   LocalHost:" + port + "  \r\n", true},
      {"", false},                                     // no Host at all
      {"Host: evil.example:" + port + "\r\n", false},  // a rebound name
      {"Host: 127.0.0.1:" + other_port + "\r\n", false},
      {"Host: 127.0.0.1\r\n", false},
      {"Host: [::1]:" + port + "\r\n", false},
      {"Host: localhost.evil.example:" + port + "\r\n", false},
      {"Host: anything.localhost:" + port + "\r\n", false},  // resolves to loopback too
      {"Host: xlocalhost:" + port + "\r\n", false},
      {"Host: x127.0.0.1:" + port + "\r\n", false},
      // A page's body cannot speak for its header.
      {"Host: evil.example:" + port + "\r\n\r\nHost: 127.0.0.1:" + port + "\r\n", false},
  };
  // Host lines are given by hand here, so ask_exactly is used instead of ask.
  for (const Case& c : cases) {
    for (const char* method : {"GET", "OPTIONS"}) {
      std::string answer = ask_exactly(std::string(method) + " " + target + " HTTP/1.1\r\n" +
                                       c.header_lines + "\r\n");
      EXPECT_EQ(answer != kNotFound, c.served) << method << " with " << c.header_lines;
    }
  }
}

// The token must appear as a query parameter named exactly "token", with exactly the run's value.
// Its position among other parameters does not matter. OPTIONS needs it too, but with it any path
// gets the 204.
TEST_F(MediaServerTest, EveryRequestMustShowThisRunsToken) {
  const std::string host = host_line() + "\r\n";
  auto ask_for = [&](const std::string& method, const std::string& target) {
    return ask_exactly(method + " " + target + " HTTP/1.1\r\n" + host + "\r\n");
  };
  // Same length and alphabet as the real token, but a different value.
  const std::string wrong = std::string(token_.rbegin(), token_.rend());
  for (const std::string& target : std::vector<std::string>{
           "/video/v0001", "/video/v0001?token=", "/video/v0001?token=" + wrong,
           "/video/v0001?token=" + token_ + "0", "/video/v0001?token=" + token_.substr(1),
           "/video/v0001?xtoken=" + token_, "/video/v0001?Token=" + token_,
           "/video/v0001/token=" + token_, "/video/v0001token=" + token_}) {
    EXPECT_EQ(ask_for("GET", target), kNotFound) << target;
    EXPECT_EQ(ask_for("OPTIONS", target), kNotFound) << target;
  }
  EXPECT_EQ(ask_for("GET", "/video/v0001?t=3&token=" + token_ + "&u=4"),
            ok_header("video/mp4", 1000) + contents_);
  EXPECT_EQ(ask_for("OPTIONS", "/anything?token=" + token_), kNoContent);

  // Every run has a token of its own.
  auto second = MediaServer::start();
  ASSERT_TRUE(second.ok());
  // A second server started in the same process gets a token of its own.
  EXPECT_NE(second->access_token(), token_);
}

TEST_F(MediaServerTest, CrossOriginReadsAreGrantedToTheApplicationsPageAlone) {
  const std::string app = "Origin: zarvel://localhost\r\n";
  EXPECT_EQ(ask(get("/video/v0001", app)),
            ok_header("video/mp4", 1000, "zarvel://localhost") + contents_);
  EXPECT_EQ(ask(get("/video/v0001", app + "Range: bytes=5-9\r\n")),
            partial_header("video/mp4", 5, 9, 1000, "zarvel://localhost") + contents_.substr(5, 5));
  const std::string preflight =
      "HTTP/1.1 204 No Content\r\n"
      "Access-Control-Allow-Origin: zarvel://localhost\r\n"
      "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Range\r\n"
      "\r\n";
  EXPECT_EQ(ask("OPTIONS /video/v0001 HTTP/1.1\r\n" + app +
                "Access-Control-Request-Headers: range\r\n\r\n"),
            preflight);

  // Each foreign origin is tried with both GET and OPTIONS.
  for (const char* foreign : {"http://evil.example", "null", "http://127.0.0.1:8000",
                              "zarvel://localhost.evil", "ZARVEL://LOCALHOST", ""}) {
    const std::string origin = std::string("Origin: ") + foreign + "\r\n";
    EXPECT_EQ(ask(get("/video/v0001", origin)), kNotFound) << foreign;
    EXPECT_EQ(ask("OPTIONS /video/v0001 HTTP/1.1\r\n" + origin + "\r\n"), kNotFound) << foreign;
  }

  // A test host serves the page from its own origin and allows it.
  server_->add_allowed_origin("http://127.0.0.1:8000");
  // Adding an origin keeps the page origin allowed as well.
  EXPECT_EQ(ask(get("/video/v0001", "Origin: http://127.0.0.1:8000\r\n")),
            ok_header("video/mp4", 1000, "http://127.0.0.1:8000") + contents_);
  EXPECT_EQ(ask(get("/video/v0001", app)),
            ok_header("video/mp4", 1000, "zarvel://localhost") + contents_);
}

// Idle connections are opened and left silent; the server must close each one without an answer,
// roughly together. Meanwhile it must keep serving other clients.
TEST_F(MediaServerTest, IdleConnectionsAreClosedUnansweredAndUseNoMoreDescriptors) {
  // Both ends live in this process: 2000 idle clients need 4000 descriptors,
  // which the start-up's raised limit allows.
  ASSERT_TRUE(raise_open_file_limit());
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  // Each idle client costs two descriptors in this process, so 2000 clients need 4000. Below a
  // limit of 5000 the count drops to 400.
  const int idle_count = limit.rlim_cur >= 5000 ? 2000 : 400;

  std::vector<UniqueFd> idle;
  // The time is taken once all idle clients are connected, so the bound below covers only the
  // server's waits.
  for (int i = 0; i < idle_count; ++i) idle.push_back(testing::connect_loopback(server_->port()));
  const auto connected = std::chrono::steady_clock::now();
  // Served meanwhile.
  EXPECT_EQ(ask(get("/video/v0001", "Range: bytes=0-2\r\n")),
            partial_header("video/mp4", 0, 2, 1000) + contents_.substr(0, 3));
  // Each is closed by the server, unanswered, a few seconds after it came.
  int closed = 0;
  for (UniqueFd& client : idle) {
    // A 15-second receive timeout per client makes one that is never closed fail the count instead
    // of hanging the test.
    timeval wait{15, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte;
    // recv returning 0 means an orderly close with no bytes sent first.
    if (::recv(client.get(), &byte, 1, 0) == 0) ++closed;
  }
  EXPECT_EQ(closed, idle_count);
  // All in about one wait of the server's, never one after another (that
  // would take idle_count times as long); the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - connected, std::chrono::seconds(60));
  // Closing the clients frees the descriptors before the server is asked once more.
  idle.clear();
  EXPECT_EQ(ask(get("/video/v0001", "Range: bytes=0-2\r\n")),
            partial_header("video/mp4", 0, 2, 1000) + contents_.substr(0, 3));
}

// A client that half-closes before sending anything gets no bytes back. A client that stays silent
// does not delay another request.
TEST_F(MediaServerTest, ClientThatSendsNothingGetsNothingAndHoldsNobodyUp) {
  UniqueFd closing = testing::connect_loopback(server_->port());
  ::shutdown(closing.get(), SHUT_WR);
  EXPECT_EQ(testing::read_to_end(closing.get()), "");

  UniqueFd silent = testing::connect_loopback(server_->port());
  EXPECT_EQ(ask(get("/video/v0001", "Range: bytes=0-2\r\n")),
            partial_header("video/mp4", 0, 2, 1000) + contents_.substr(0, 3));
}

// Server sockets must not leak into child processes. The ls child lists its own descriptors and
// none may be a socket.
TEST_F(MediaServerTest, ChildProcessesInheritNoServerSocket) {
  // An open connection: the server holds the listener and an accepted socket.
  UniqueFd silent = testing::connect_loopback(server_->port());
  // Gives the server time to accept the silent connection, so an accepted socket is open too.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string fds;
  ASSERT_EQ(testing::run_program({"ls", "-l", "/proc/self/fd/"}, &fds), 0) << fds;
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

// After clear every id is gone until it is registered again. Then it may point to a new file,
// whose extension sets the type.
TEST_F(MediaServerTest, ClearForgetsEveryIdUntilItIsRegisteredAgain) {
  const fs::path other = dir_ / "other.mov";
  testing::write_file(other, "other bytes");
  EXPECT_EQ(server_->registered_path("v0001"), file_);
  server_->clear();
  EXPECT_EQ(ask(get("/video/v0001")), kNotFound);
  EXPECT_EQ(server_->registered_path("v0001"), std::nullopt);
  server_->register_media("v0001", other);
  EXPECT_EQ(ask(get("/video/v0001")), ok_header("video/quicktime", 11) + "other bytes");
  EXPECT_EQ(server_->registered_path("v0001"), other);
  // Ids are looked up case-sensitively.
  EXPECT_EQ(server_->registered_path("V0001"), std::nullopt);
  server_->register_media("v0001", file_);
  EXPECT_EQ(ask(get("/video/v0001", "Range: bytes=-1\r\n")),
            partial_header("video/mp4", 999, 999, 1000) + contents_.substr(999));
}

// A registered file that has vanished gets the 404. An empty file gets a 200 with length 0 even
// when a range is asked, since no range fits inside 0 bytes.
TEST_F(MediaServerTest, DeletedFileAnswersNotFoundAndEmptyFileHasNoBody) {
  fs::remove(file_);
  EXPECT_EQ(ask(get("/video/v0001")), kNotFound);

  testing::write_file(file_, "");
  for (const char* range : {"", "Range: bytes=0-\r\n", "Range: bytes=-5\r\n"}) {
    EXPECT_EQ(ask(get("/video/v0001", range)), ok_header("video/mp4", 0)) << range;
  }
}

// The extension is matched in any letter case. A name that only starts with a dot, such as ".mp4",
// counts as having no extension. Unknown or non-ASCII extensions give application/octet-stream.
TEST_F(MediaServerTest, ContentTypeFollowsTheExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  for (const Case& c :
       {Case{"a.mp4", "video/mp4"}, Case{"a.M4V", "video/mp4"}, Case{"a.mov", "video/quicktime"},
        Case{"a.MKV", "video/x-matroska"}, Case{"a.webm", "video/webm"},
        Case{"a.avi", "application/octet-stream"}, Case{"a.mts", "application/octet-stream"},
        Case{"a.m2ts", "application/octet-stream"}, Case{"noext", "application/octet-stream"},
        Case{".mp4", "application/octet-stream"}, Case{"a.\xff", "application/octet-stream"}}) {
    EXPECT_EQ(guess_mime(fs::path("/x") / c.name), c.type) << c.name;
  }
  const fs::path movie = dir_ / "Movie.MOV";
  testing::write_file(movie, "m");
  server_->register_media("v0003", movie);
  EXPECT_EQ(ask(get("/video/v0003")), ok_header("video/quicktime", 1) + "m");
}

// The file spans five copy buffers plus 123 bytes. The range starts 7 bytes before the end of the
// first buffer and ends 11 bytes into the fourth, so it crosses several buffer edges.
TEST_F(MediaServerTest, LargeFileStreamsEveryByteAcrossManyBuffers) {
  const std::string big = pattern_bytes(5 * kCopyBufferSize + 123);
  const fs::path path = dir_ / "big.mkv";
  testing::write_file(path, big);
  server_->register_media("v0004", path);
  EXPECT_EQ(ask(get("/video/v0004")), ok_header("video/x-matroska", big.size()) + big);
  const size_t start = kCopyBufferSize - 7;
  const size_t end = 3 * kCopyBufferSize + 11;
  EXPECT_EQ(ask(get("/video/v0004",
                    "Range: bytes=" + std::to_string(start) + "-" + std::to_string(end) + "\r\n")),
            partial_header("video/x-matroska", start, end, big.size()) +
                big.substr(start, end - start + 1));
}

// A 32 MiB body fills the socket buffers while the client reads one byte and then stops. The
// server's thread stays blocked mid-body.
TEST_F(MediaServerTest, RegistryStaysUsableWhileAClientStallsMidBody) {
  const std::string big(32 << 20, 'z');
  const fs::path path = dir_ / "stall.mp4";
  testing::write_file(path, big);
  server_->register_media("v0005", path);
  UniqueFd stalled = testing::connect_loopback(server_->port());
  testing::send_bytes(stalled.get(),
                      testing::authorize(get("/video/v0005"), server_->port(), token_));
  // Let the server fill the socket buffers and block in the body.
  EXPECT_FALSE(testing::read_to_end(stalled.get(), 1).empty());
  // Gives the server time to block in its write.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // These would wait forever if the registry lock were held during I/O.
  server_->register_media("v0006", file_);
  server_->clear();
  server_->register_media("v0001", file_);
  EXPECT_EQ(ask(get("/video/v0001", "Range: bytes=0-0\r\n")),
            partial_header("video/mp4", 0, 0, 1000) + contents_.substr(0, 1));
}

// Three clients hang up mid-body. The server must survive the failed writes and keep serving.
TEST_F(MediaServerTest, ClientThatHangsUpMidBodyLeavesTheServerRunning) {
  const std::string big(16 << 20, 'b');
  testing::write_file(dir_ / "big.mp4", big);
  server_->register_media("v0002", dir_ / "big.mp4");
  for (int i = 0; i < 3; ++i) {
    UniqueFd client = testing::connect_loopback(server_->port());
    testing::send_bytes(client.get(),
                        testing::authorize(get("/video/v0002"), server_->port(), token_));
    EXPECT_FALSE(testing::read_to_end(client.get(), 1).empty());
    // A half-close, then a close with unread bytes: the reset finds the server's
    // socket past the client's end of input, and its next write fails with EPIPE.
    ::shutdown(client.get(), SHUT_WR);
    // The client's UniqueFd is destroyed at the end of each pass, closing it with unread data
    // still pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ask(get("/video/v0001", "Range: bytes=0-0\r\n")),
            partial_header("video/mp4", 0, 0, 1000) + contents_.substr(0, 1));
}

// The first piece ends with the Host line but no blank line. The second piece, with a header and
// the blank line, comes 50 ms later. The whole 200 answer must still arrive intact.
TEST_F(MediaServerTest, ResponseSurvivesTheRestOfARequestArrivingAfterTheAnswer) {
  // The answer goes out after the first piece of a request; the rest arrives
  // later, once the server may be done. Big enough that part of the response
  // is still in the server's socket when that happens.
  const std::string big = pattern_bytes(200000);
  testing::write_file(dir_ / "late.mp4", big);
  server_->register_media("v0007", dir_ / "late.mp4");
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd client = testing::connect_loopback(server_->port());
    testing::send_bytes(
        client.get(), "GET /video/v0007?token=" + token_ + " HTTP/1.1\r\n" + host_line() + "\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    testing::send_bytes(client.get(), "Accept: */*\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string got = testing::read_to_end(client.get());
    // The length is compared first so a cut answer shows as a size, not a 200000-byte diff.
    EXPECT_EQ(got.size(), ok_header("video/mp4", big.size()).size() + big.size()) << attempt;
    EXPECT_TRUE(got == ok_header("video/mp4", big.size()) + big) << attempt;
  }
}

// Malformed requests each get an answer and the server goes on serving. An unknown or binary
// method is handled like GET. An oversized request gets the 404 rather than a reset, and an
// overflowing range falls back to the whole file.
TEST_F(MediaServerTest, GarbageAndOversizedRequestsNeverStopTheServer) {
  const std::string requests[] = {
      std::string("\xff\xfe\x00\x01 /video/v0001\r\n\r\n", 21),
      "GET /video/\xff\xfe HTTP/1.1\r\n\r\n",
      std::string(70000, 'A'),
      "GET /video/v0001 HTTP/1.1\r\nRange: bytes=" + std::string(5000, '9') + "-\r\n\r\n",
      "GET " + std::string(9000, '/') + " HTTP/1.1\r\n\r\n",
      std::string(3000, '\n') + "Range: bytes=1-1\r\n",
      "\r\n\r\n",
      "GET\xe3\x80\x80/video/v0001\xc2\xa0HTTP/1.1\r\n\r\n",  // Unicode white space splits words
  };
  std::vector<std::string> answers;
  for (const std::string& request : requests) answers.push_back(ask(request));
  EXPECT_EQ(answers[0], ok_header("video/mp4", 1000) + contents_) << "any method is served";
  EXPECT_EQ(answers[1], kNotFound);
  EXPECT_EQ(answers[2], kNotFound) << "an oversized request is answered, not reset";
  EXPECT_EQ(answers[3], ok_header("video/mp4", 1000) + contents_);
  EXPECT_EQ(answers[4], kNotFound);
  // 3000 line feeds give an empty request line, so the target is "/" and the later Range line is
  // irrelevant.
  EXPECT_EQ(answers[5], kNotFound);
  EXPECT_EQ(answers[6], kNotFound);
  EXPECT_EQ(answers[7], ok_header("video/mp4", 1000) + contents_);
  // A normal range request still works after all of them.
  EXPECT_EQ(ask(get("/video/v0001", "Range: bytes=1-1\r\n")),
            partial_header("video/mp4", 1, 1, 1000) + contents_.substr(1, 1));
}

// Starts real threads, except while `refusals` is above zero.
ConnectionThreads::ThreadStarter flaky_starter(std::shared_ptr<std::atomic<int>> refusals) {
  // fetch_sub returns the value before the decrement, so a count of n refuses the first n calls.
  // Every call counts down, so the counter goes below zero once real threads start.
  return [refusals](std::function<void()> body) {
    if (refusals->fetch_sub(1) > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    ConnectionThreads::start_detached_thread(std::move(body));
  };
}

// A fixed token for servers built here without MediaServer; it must match the one authorize adds.
constexpr std::string_view kTestToken = "0123456789abcdef0123456789abcdef";

// A listener whose accept loop runs on its own thread for the rest of the
// test program, with the threads that `make_threads` gives for its policy.
using ThreadsFor =
    std::function<std::shared_ptr<ConnectionThreads>(std::shared_ptr<const AccessPolicy>)>;
// The listener's socket is released into the detached thread, so it stays open for the rest of the
// test program. The ConnectionThreads are captured by shared_ptr so they outlive this function.
std::uint16_t serve_in_background(const ThreadsFor& make_threads) {
  auto listener = listen_on_loopback();
  EXPECT_TRUE(listener.ok()) << listener.error();
  auto threads =
      make_threads(std::make_shared<AccessPolicy>(listener->port, std::string(kTestToken)));
  std::thread([socket = listener->socket.release(), threads] {
    accept_connections(socket, *threads);
  }).detach();
  return listener->port;
}

// Serves "abc" as v0001 with the flaky starter.
std::uint16_t serve_abc_in_background(const TempDir& dir,
                                      std::shared_ptr<std::atomic<int>> refusals) {
  // A 3-byte body keeps expected answers short.
  testing::write_file(dir / "a.mp4", "abc");
  auto registry = std::make_shared<MediaRegistry>();
  registry->insert("v0001", dir / "a.mp4");
  // The lambda captures by reference but runs inside serve_in_background, before registry and
  // refusals go out of scope.
  return serve_in_background([&](std::shared_ptr<const AccessPolicy> access) {
    return ConnectionThreads::create(registry, access, flaky_starter(refusals));
  });
}

// With two refusals the first two connections are closed unanswered. The loop keeps accepting, and
// the third connection is served by a real thread.
TEST(AcceptLoop, GoesOnAcceptingWhenNoConnectionThreadCanStart) {
  TempDir dir;
  auto refusals = std::make_shared<std::atomic<int>>(2);
  const std::uint16_t port = serve_abc_in_background(dir, refusals);

  const std::string request = testing::authorize(get("/video/v0001"), port, kTestToken);
  EXPECT_EQ(http_exchange(port, request), "") << "no thread at all: closed unanswered";
  EXPECT_EQ(http_exchange(port, request), "");
  EXPECT_EQ(http_exchange(port, request), ok_header("video/mp4", 3) + "abc");
}

// The counter starts at 0, so the first call starts a real thread and leaves -1. Storing 1 makes
// the next call refuse and leave 0. That connection must then wait for the one existing thread.
TEST(AcceptLoop, ConnectionWithoutANewThreadWaitsForABusyOne) {
  TempDir dir;
  auto refusals = std::make_shared<std::atomic<int>>(0);
  const std::uint16_t port = serve_abc_in_background(dir, refusals);

  // The starter counts every call down, so the counter tells how far the loop got.
  auto wait_for_count = [&](int value) {
    testing::wait_until([&] { return refusals->load() == value; });
    ASSERT_EQ(refusals->load(), value);
  };
  // This client never sends, so its thread stays busy with it.
  UniqueFd silent = testing::connect_loopback(port);  // holds the only thread
  wait_for_count(-1);
  refusals->store(1);
  UniqueFd waiting = testing::connect_loopback(port);
  testing::send_bytes(waiting.get(), testing::authorize(get("/video/v0001"), port, kTestToken));
  // The count reaching 0 shows the refused start happened for the waiting connection.
  wait_for_count(0);
  silent.reset();  // the busy thread ends that connection unanswered and takes the next
  EXPECT_EQ(testing::read_to_end(waiting.get()), ok_header("video/mp4", 3) + "abc");
}

// An accepted connection's server side, with the client side kept.
struct Connection {
  UniqueFd client;
  UniqueFd server;
};
// Accepts on this side so a test can hand the server socket to dispatch directly.
Connection connect_and_accept(const LoopbackListener& listener) {
  Connection c;
  c.client = testing::connect_loopback(listener.port);
  // SOCK_CLOEXEC keeps the accepted socket out of child processes.
  c.server = UniqueFd(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(c.server.valid());
  return c;
}

// Holds a thread inside a signal handler: it stays where it was for the
// code it runs (an idle connection thread stays counted as idle) until thawed.
int frozen_pipe[2];
// The handler writes to frozen_pipe once it is entered, then blocks reading thaw_pipe until the
// test writes a byte.
int thaw_pipe[2];
// Only read and write are called here, both allowed inside a signal handler.
void hold_in_handler(int) {
  char byte = 0;
  ssize_t ignored = ::write(frozen_pipe[1], &byte, 1);
  ignored = ::read(thaw_pipe[0], &byte, 1);
  (void)ignored;
}

// Whether thread `tid` of this process sleeps in a futex wait (a condition
// variable's), as the kernel tells.
bool waits_on_futex(pid_t tid) {
  // While a thread is blocked, the first field of this file is the number of the system call it
  // waits in.
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  call >> number;
  return number == SYS_futex;
}

// The one idle thread is frozen in a signal handler while three silent connections and one asking
// connection are dispatched. The request must still be answered at once, and the silent clients
// must stay open and unanswered.
TEST(ConnectionThreads, ARequestIsAnsweredWhileSilentClientsHoldTheirThreads) {
  TempDir dir;
  testing::write_file(dir / "a.mp4", "abc");
  auto registry = std::make_shared<MediaRegistry>();
  registry->insert("v0001", dir / "a.mp4");
  auto listener = listen_on_loopback();
  ASSERT_TRUE(listener.ok()) << listener.error();
  const std::string request = testing::authorize(get("/video/v0001"), listener->port, kTestToken);
  // The policy uses the listener's own port and the fixed token, matching what authorize adds.
  auto access = std::make_shared<AccessPolicy>(listener->port, std::string(kTestToken));
  // Nothing here ends by time: threads wait for the next connection and
  // silent clients hold theirs for as long as the test runs.
  ConnectionLimits patient;
  // Ten minutes, so no timer ends a silent client's wait during the test.
  patient.request_wait = std::chrono::minutes(10);
  struct FirstThread {
    std::mutex lock;
    pthread_t handle{};
    pid_t tid = 0;
  };
  auto first = std::make_shared<FirstThread>();
  auto threads = ConnectionThreads::create(
      registry, access,
      [first](std::function<void()> body) {
        // Records the pthread handle and kernel thread id of the first thread only, under the
        // lock, so the test can signal and inspect it.
        ConnectionThreads::start_detached_thread([first, body = std::move(body)] {
          {
            std::lock_guard guard(first->lock);
            if (first->tid == 0) {
              first->handle = ::pthread_self();
              first->tid = ::gettid();
            }
          }
          body();
        });
      },
      std::chrono::minutes(10), patient);

  // One served request leaves an idle thread, asleep until a connection comes.
  Connection warm = connect_and_accept(*listener);
  testing::send_bytes(warm.client.get(), request);
  threads->dispatch(std::move(warm.server));
  ASSERT_EQ(testing::read_to_end(warm.client.get()), ok_header("video/mp4", 3) + "abc");
  // The server keeps reading until the client closes, so the thread becomes idle only after this
  // reset.
  warm.client.reset();  // the server drains until the client has gone
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Polls until the first thread is known and sleeps in a futex wait, giving up after two minutes.
  for (pid_t tid = 0; tid == 0 || !waits_on_futex(tid);) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up)
        << "the served connection's thread never went to sleep (or /proc does not say)";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard guard(first->lock);
    tid = first->tid;
  }

  // Connections come faster than the idle thread wakes: it is held while
  // they are handed off, so every one is queued while it still counts as idle.
  ASSERT_EQ(::pipe2(frozen_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(thaw_pipe, O_CLOEXEC), 0);
  struct sigaction hold = {};
  struct sigaction previous = {};
  hold.sa_handler = hold_in_handler;
  // The previous action is kept so it can be restored at the end.
  ASSERT_EQ(::sigaction(SIGUSR1, &hold, &previous), 0);
  ASSERT_EQ(::pthread_kill(first->handle, SIGUSR1), 0);
  char byte;
  // Reading the byte proves the thread is inside the handler before any dispatch.
  ASSERT_EQ(::read(frozen_pipe[0], &byte, 1), 1);
  std::vector<Connection> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connect_and_accept(*listener));
  Connection asking = connect_and_accept(*listener);
  testing::send_bytes(asking.client.get(), request);
  // All four are dispatched while the idle thread is frozen, so each is queued while it still
  // counts as idle.
  for (Connection& c : silent) threads->dispatch(std::move(c.server));
  threads->dispatch(std::move(asking.server));
  ASSERT_EQ(::write(thaw_pipe[1], &byte, 1), 1);

  // Only a failure ever waits this long: the answer is due at once.
  timeval guard{120, 0};
  ::setsockopt(asking.client.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  EXPECT_EQ(testing::read_to_end(asking.client.get()), ok_header("video/mp4", 3) + "abc")
      << "the request waited behind a silent client";
  for (Connection& c : silent) {
    // With MSG_DONTWAIT, -1 means no data and no close yet; a close would return 0.
    EXPECT_EQ(::recv(c.client.get(), &byte, 1, MSG_DONTWAIT), -1) << "still held, unanswered";
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
  for (int fd : {frozen_pipe[0], frozen_pipe[1], thaw_pipe[0], thaw_pipe[1]}) ::close(fd);
}

// The client asks for a 32 MiB file and then reads nothing for 10 seconds. With a 300 ms send
// stall limit the server must drop it, so less than the whole file ever arrives.
TEST(AcceptLoop, ClientThatStopsReadingIsDropped) {
  TempDir dir;
  const std::string big(32 << 20, 's');
  testing::write_file(dir / "big.mp4", big);
  auto registry = std::make_shared<MediaRegistry>();
  registry->insert("v0001", dir / "big.mp4");
  ConnectionLimits limits;
  limits.send_stall = std::chrono::milliseconds(300);
  // The two-second argument matches how the other tests create ConnectionThreads.
  const std::uint16_t port = serve_in_background([&](std::shared_ptr<const AccessPolicy> access) {
    return ConnectionThreads::create(registry, access, ConnectionThreads::start_detached_thread,
                                     std::chrono::seconds(2), limits);
  });
  UniqueFd client = testing::connect_loopback(port);
  testing::send_bytes(client.get(), testing::authorize(get("/video/v0001"), port, kTestToken));
  // Reads nothing for many times the server's stall limit, a margin for a loaded machine.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const std::string got = testing::read_to_end(client.get());
  // The header was sent before the server gave up.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(got.size(), big.size()) << "the server waited for a client that stopped reading";
}

// Forty clients all send their requests before any of them reads. Each answer must still be the
// complete 300000-byte file.
TEST(AcceptLoop, ServesManyClientsAtOnce) {
  auto started = MediaServer::start();
  ASSERT_TRUE(started.ok()) << started.error();
  TempDir dir;
  const std::string bytes = pattern_bytes(300000);
  testing::write_file(dir / "a.webm", bytes);
  started->register_media("v0001", dir / "a.webm");
  const std::string request =
      testing::authorize(get("/video/v0001"), started->port(), started->access_token());
  // Every client connects before any reads: each needs a thread of its own.
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(testing::connect_loopback(started->port()));
    testing::send_bytes(clients.back().get(), request);
  }
  for (UniqueFd& client : clients) {
    EXPECT_EQ(testing::read_to_end(client.get()), ok_header("video/webm", bytes.size()) + bytes);
  }
}

// The range value must start exactly with "bytes=". Spaces may surround the spec but not sit
// inside it, and only the text before the first comma counts. Numbers may carry one leading plus.
// Any range on an empty file is rejected. An end past the file is clamped to size - 1, so at the
// largest 64-bit size the end becomes 18446744073709551614.
TEST(ParseRange, SelectsOnlyWellFormedRangesInsideTheFile) {
  struct Case {
    const char* value;
    std::uint64_t size;
    std::optional<ByteRange> expected;
  };
  const Case cases[] = {
      {"bytes=0-", 0, std::nullopt},
      {"bytes=-1", 1, ByteRange{0, 0}},
      {"bytes= 5-9 ", 100, ByteRange{5, 9}},
      {"bytes=5 -9", 100, std::nullopt},
      {"bytes=5-9 ,junk", 100, ByteRange{5, 9}},
      {"bytes=,5-9", 100, std::nullopt},
      {"bytes=5-9-10", 100, std::nullopt},
      {"bytes=++5-9", 100, std::nullopt},
      {"bytes=-+5", 100, ByteRange{95, 99}},
      {"bytes=-18446744073709551615", 100, ByteRange{0, 99}},
      {"bytes=99-", 100, ByteRange{99, 99}},
      {"bytes=100-100", 100, std::nullopt},
      {"bytes=18446744073709551614-18446744073709551615", 18446744073709551615ULL,
       ByteRange{18446744073709551614ULL, 18446744073709551614ULL}},
      {" bytes=5-9", 100, std::nullopt},
  };
  // The value is streamed so a failing case names its input.
  for (const Case& c : cases) EXPECT_EQ(parse_range(c.value, c.size), c.expected) << c.value;
}

}  // namespace
}  // namespace zarvel
