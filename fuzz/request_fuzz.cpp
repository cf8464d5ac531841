// Fuzzes one connection of the media server end to end: the input is what a
// client sends; handle_connection answers over a socket pair. Every answer
// must be nothing, the exact 404, the 204, or a 200/206 whose header agrees
// with its body and with the registered file; anything but the 404 only for a
// request whose target's query holds exactly the token, and a cross-origin
// grant only to the application's page. The token and port are short so that
// inputs find them.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "stream/http_connection.h"

namespace {

using zarvel::UniqueFd;

constexpr std::string_view kNoContent =
    "HTTP/1.1 204 No Content\r\n"
    "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\nAccess-Control-Allow-Headers: "
    "Range\r\n\r\n";
constexpr std::string_view kNoContentGranted =
    "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: zarvel://localhost\r\n"
    "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\nAccess-Control-Allow-Headers: "
    "Range\r\n\r\n";
constexpr std::string_view kToken = "tk";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

struct Fixture {
  std::string contents;
  zarvel::MediaRegistry registry;
  zarvel::AccessPolicy access{1, std::string(kToken)};

  Fixture() {
    char pattern[] = "/tmp/zarvel-fuzz-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(pattern);
    for (int i = 0; i < 3000; ++i) contents.push_back(static_cast<char>(i * 7 % 256));
    std::FILE* file = std::fopen((dir / "clip.mp4").c_str(), "wb");
    std::fwrite(contents.data(), 1, contents.size(), file);
    std::fclose(file);
    std::fclose(std::fopen((dir / "empty.webm").c_str(), "wb"));
    registry.insert("v0001", dir / "clip.mp4");
    registry.insert("v0002", dir / "empty.webm");
    registry.insert("v0003", dir / "missing.mov");
  }
};

std::string header_value(std::string_view header, std::string_view name) {
  size_t at = header.find("\r\n" + std::string(name) + ": ");
  if (at == std::string_view::npos) return {};
  at += name.size() + 4;
  return std::string(header.substr(at, header.find("\r\n", at) - at));
}

// Whether the target the server reads from this input (its one read of at
// most kRequestReadLimit bytes) has a query pair that is exactly
// "token=<kToken>": a longer or shorter value, or the text anywhere else,
// shows nothing.
bool shows_token(std::string_view request) {
  const std::string target =
      zarvel::parse_request(request.substr(0, zarvel::kRequestReadLimit)).target;
  const size_t query = target.find('?');
  if (query == std::string::npos) return false;
  const std::string wanted = "token=" + std::string(kToken);
  size_t start = query + 1;
  for (;;) {
    const size_t end = target.find('&', start);
    if (target.compare(start, end == std::string::npos ? std::string::npos : end - start, wanted) ==
        0) {
      return true;
    }
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

void check_answer(const Fixture& fixture, std::string_view request, std::string_view answer) {
  if (answer.empty() || answer == kNotFound) return;
  if (!shows_token(request)) __builtin_trap();
  if (answer == kNoContent || answer == kNoContentGranted) return;
  size_t header_end = answer.find("\r\n\r\n");
  if (header_end == std::string_view::npos) __builtin_trap();
  std::string_view header = answer.substr(0, header_end + 2);
  std::string_view body = answer.substr(header_end + 4);
  std::string granted = header_value(header, "Access-Control-Allow-Origin");
  if (!granted.empty() && granted != "zarvel://localhost") __builtin_trap();
  std::string length_text = header_value(header, "Content-Length");
  if (length_text.empty()) __builtin_trap();
  std::uint64_t length = std::strtoull(length_text.c_str(), nullptr, 10);
  if (!body.empty() && body.size() != length) __builtin_trap();  // HEAD sends no body

  const std::string& file =
      header_value(header, "Content-Type") == "video/webm" ? std::string() : fixture.contents;
  if (header.starts_with("HTTP/1.1 200 OK\r\n")) {
    if (length != file.size() || (!body.empty() && body != file)) __builtin_trap();
  } else if (header.starts_with("HTTP/1.1 206 Partial Content\r\n")) {
    unsigned long long start = 0, end = 0, total = 0;
    std::string range = header_value(header, "Content-Range");
    if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &start, &end, &total) != 3) {
      __builtin_trap();
    }
    if (total != file.size() || start > end || end >= total || length != end - start + 1) {
      __builtin_trap();
    }
    if (!body.empty() && body != std::string_view(file).substr(start, length)) __builtin_trap();
  } else {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  UniqueFd client(ends[0]);
  UniqueFd server(ends[1]);
  // What does not fit into the socket buffer at once is simply not sent.
  ::fcntl(client.get(), F_SETFL, O_NONBLOCK);
  if (size > 0) (void)::send(client.get(), data, size, MSG_NOSIGNAL);
  ::shutdown(client.get(), SHUT_WR);
  ::fcntl(client.get(), F_SETFL, 0);

  zarvel::handle_connection(std::move(server), fixture.registry, fixture.access);

  std::string answer;
  char buffer[8192];
  ssize_t got;
  while ((got = ::recv(client.get(), buffer, sizeof buffer, 0)) > 0) answer.append(buffer, got);
  check_answer(fixture, std::string_view(reinterpret_cast<const char*>(data), size), answer);

  // The request parser on its own, for inputs of any length.
  zarvel::HttpRequest request =
      zarvel::parse_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (request.method.empty() || request.target.empty()) __builtin_trap();
  return 0;
}
