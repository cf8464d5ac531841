/*
 * Provides the small HTTP/1.1 layer of the test host: read_request takes one request from a
 * socket, write_response and write_all send the reply, and query_value picks a parameter out of
 * the raw query. read_request first gathers bytes until the blank line that ends the head, then
 * parses the request line and headers, then reads any Content-Length body. A closed connection, a
 * read error, a malformed request line or a breached size limit all yield no request. Nothing is
 * decoded beyond lower-casing header names.
 */
#include "host_http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"
#include "media/listing.h"

namespace zarvel::host {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Error";
  }
}

}  // namespace

std::optional<HttpRequest> read_request(int fd) {
  std::string data;
  std::size_t head_end = std::string::npos;
  char buffer[8192];
  while (head_end == std::string::npos) {
    // Tested before each recv, so the bytes held may exceed kMaxHead by less than one buffer.
    if (data.size() > kMaxHead) return std::nullopt;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // An interrupted recv is retried; zero (peer closed) or any other error gives up.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(got));
    head_end = data.find("\r\n\r\n");
  }
  HttpRequest request;
  std::string_view head(data.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::size_t first = line.find(' ');
  std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // The request line needs two spaces, as in "GET /x?s=1 HTTP/1.1"; the version after the second
  // space is not read.
  if (second == std::string_view::npos) return std::nullopt;
  request.method = std::string(line.substr(0, first));
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  while (line_end != std::string_view::npos) {
    // Steps over the previous line's CRLF; the last header runs to the end of the head.
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view header = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    std::string value(header.substr(colon + 1));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    // A repeated header name keeps its last value; only leading blanks of a value are trimmed.
    request.headers[ascii_lower(header.substr(0, colon))] = value;
  }
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    auto parsed = parse_unsigned_decimal(it->second);
    if (!parsed || *parsed > kMaxBody) return std::nullopt;
    length = static_cast<std::size_t>(*parsed);
  }
  // Bytes that arrived with the head are the start of the body.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    request.body.append(buffer, static_cast<std::size_t>(got));
  }
  // Drops anything read past Content-Length; without that header the body is empty.
  request.body.resize(length);
  return request;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE; partial sends
    // loop over the rest.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool write_response(int fd, int status, std::string_view content_type, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                     "\r\nContent-Type: " + std::string(content_type) +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  return write_all(fd, head) && write_all(fd, body);
}

std::string query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      // The first pair whose name matches wins; a bare name without "=" gives an empty value.
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace zarvel::host
