#include "stream/http_connection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "common/text.h"
#include "media/listing.h"

namespace zarvel {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;  // elsewhere SO_NOSIGPIPE is set on the socket
#else
constexpr int kSendFlags = 0;
#endif
#ifdef MSG_MORE
constexpr int kMoreFollows = MSG_MORE;  // lets the header share a packet with the body
#else
constexpr int kMoreFollows = 0;
#endif

constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Byte length of the Unicode white-space character at the start of `text`
// (valid UTF-8), or 0 when it starts with anything else.
size_t white_space_length(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return 0;
  unsigned char first = byte(0);
  if (first == ' ' || (first >= '\t' && first <= '\r')) return 1;
  if (first == 0xC2 && text.size() >= 2) return (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;
  if (text.size() < 3) return 0;
  char32_t code = 0;
  if (first == 0xE1 || first == 0xE2 || first == 0xE3) {
    code = (char32_t{first} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F);
  }
  bool space = code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
               code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
  return space ? 3 : 0;
}

size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// The next word of `text` (split at Unicode white space), consumed from it.
std::optional<std::string_view> next_word(std::string_view& text) {
  while (size_t n = white_space_length(text)) text.remove_prefix(n);
  if (text.empty()) return std::nullopt;
  size_t end = 0;
  while (end < text.size() && white_space_length(text.substr(end)) == 0) {
    end += utf8_sequence_length(static_cast<unsigned char>(text[end]));
  }
  end = std::min(end, text.size());
  std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

// The trimmed value of a header line named `lower_name` (with its colon,
// compared without regard to ASCII case), or nothing for another line.
std::optional<std::string> header_value(std::string_view line, std::string_view lower_name) {
  if (line.size() < lower_name.size() ||
      ascii_lower(line.substr(0, lower_name.size())) != lower_name) {
    return std::nullopt;
  }
  return std::string(trim_space(line.substr(lower_name.size())));
}

std::string_view without_trailing_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool send_all(int fd, std::string_view bytes, int flags) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), kSendFlags | flags);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Closing a socket that has or later gets input (the rest of a request that
// came in pieces) resets the connection, and a reset destroys whatever of the
// response is still in transit. So unless the client has already finished
// sending, close the sending side first and drain its input until it closes
// (bounded in time and bytes, so a chatty client cannot hold the thread).
void close_gracefully(UniqueFd connection) {
  char next;
  ssize_t peeked = ::recv(connection.get(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
  bool still_sending =
      peeked > 0 || (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  if (!still_sending) return;  // finished (end of input) or already broken
  ::shutdown(connection.get(), SHUT_WR);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  constexpr size_t kDrainLimit = 1 << 20;
  std::array<char, 4096> sink;
  size_t drained = 0;
  while (drained < kDrainLimit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd wait{connection.get(), POLLIN, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t got = ::recv(connection.get(), sink.data(), sink.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    drained += static_cast<size_t>(got);
  }
}

// The cross-origin grant: only to the page origin the request came from,
// once the policy allowed it; no line for a request without an origin.
std::string allow_origin_line(const std::optional<std::string>& origin) {
  return origin ? "Access-Control-Allow-Origin: " + *origin + "\r\n" : std::string();
}

std::string no_content_header(const std::optional<std::string>& origin) {
  return "HTTP/1.1 204 No Content\r\n" + allow_origin_line(origin) +
         "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
         "Access-Control-Allow-Headers: Range\r\n"
         "\r\n";
}

// A blocking receive or send on the socket fails with EAGAIN once it has
// waited this long without progress.
void set_time_limit(int socket, int option, std::chrono::milliseconds limit) {
  timeval time{};
  time.tv_sec = static_cast<time_t>(limit.count() / 1000);
  time.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  ::setsockopt(socket, SOL_SOCKET, option, &time, sizeof time);
}

std::string ok_header(std::string_view mime, std::uint64_t size,
                      const std::optional<std::string>& origin) {
  std::string header = "HTTP/1.1 200 OK\r\nContent-Type: ";
  header += mime;
  header += "\r\nContent-Length: " + std::to_string(size) + "\r\nAccept-Ranges: bytes\r\n" +
            allow_origin_line(origin) + "Connection: close\r\n\r\n";
  return header;
}

std::string partial_header(std::string_view mime, ByteRange range, std::uint64_t size,
                           const std::optional<std::string>& origin) {
  std::string header = "HTTP/1.1 206 Partial Content\r\nContent-Type: ";
  header += mime;
  header += "\r\nContent-Length: " + std::to_string(range.end - range.start + 1) +
            "\r\nContent-Range: bytes " + std::to_string(range.start) + "-" +
            std::to_string(range.end) + "/" + std::to_string(size) +
            "\r\nAccept-Ranges: bytes\r\n" + allow_origin_line(origin) +
            "Connection: close\r\n\r\n";
  return header;
}

bool admitted(const HttpRequest& request, const AccessPolicy& access) {
  return request.host && access.host_allowed(*request.host) && access.token_shown(request.target) &&
         (!request.origin || access.origin_allowed(*request.origin));
}

// Sends the one answer (or nothing, when the file cannot be opened or sized).
void respond(int connection, const HttpRequest& request, const MediaRegistry& registry,
             const AccessPolicy& access) {
  if (!admitted(request, access)) {
    send_all(connection, kNotFound, 0);
    return;
  }
  const std::optional<std::string>& origin = request.origin;
  if (request.method == "OPTIONS") {
    send_all(connection, no_content_header(origin), 0);
    return;
  }
  constexpr std::string_view kVideoPrefix = "/video/";
  std::string_view target = request.target;
  if (!target.starts_with(kVideoPrefix)) {
    send_all(connection, kNotFound, 0);
    return;
  }
  std::string_view id = target.substr(kVideoPrefix.size());
  id = id.substr(0, id.find('?'));

  std::optional<std::filesystem::path> path = registry.find(std::string(id));
  if (!path) {
    send_all(connection, kNotFound, 0);
    return;
  }
  UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    // A missing file is a 404; one that exists but cannot be opened gets no answer.
    struct stat status {};
    if (::stat(path->c_str(), &status) != 0) send_all(connection, kNotFound, 0);
    return;
  }
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return;
  auto size = static_cast<std::uint64_t>(opened.st_size);
  std::string_view mime = guess_mime(*path);
  bool with_body = request.method != "HEAD";

  std::optional<ByteRange> range;
  if (request.range) range = parse_range(*request.range, size);
  if (range) {
    if (!send_all(connection, partial_header(mime, *range, size, origin),
                  with_body ? kMoreFollows : 0)) {
      return;
    }
    if (!with_body) return;
    if (::lseek(file.get(), static_cast<off_t>(range->start), SEEK_SET) < 0) return;
    copy_limited(file.get(), connection, range->end - range->start + 1);
  } else {
    if (!send_all(connection, ok_header(mime, size, origin),
                  with_body && size > 0 ? kMoreFollows : 0)) {
      return;
    }
    if (with_body) copy_limited(file.get(), connection, size);
  }
}

}  // namespace

HttpRequest parse_request(std::string_view bytes) {
  std::string text = utf8_lossy(bytes);
  std::string_view rest = text;
  size_t line_end = rest.find('\n');
  std::string_view request_line = without_trailing_cr(rest.substr(0, line_end));
  rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);

  HttpRequest request;
  std::string_view words = request_line;
  request.method = std::string(next_word(words).value_or("GET"));
  request.target = std::string(next_word(words).value_or("/"));

  bool in_header = true;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = without_trailing_cr(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (auto value = header_value(line, "range:")) request.range = std::move(value);
    // Who is asking is read from the header only: a body (a page's POST)
    // must not be able to speak for it.
    if (line.empty()) in_header = false;
    if (!in_header) continue;
    if (auto value = header_value(line, "host:")) request.host = std::move(value);
    if (auto value = header_value(line, "origin:")) request.origin = std::move(value);
  }
  return request;
}

std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t file_size) {
  if (file_size == 0) return std::nullopt;
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::nullopt;
  std::string_view spec = value.substr(kUnit.size());
  spec = trim_space(spec.substr(0, spec.find(',')));
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first = spec.substr(0, dash);
  std::string_view second = spec.substr(dash + 1);

  ByteRange range;
  if (!first.empty()) {
    auto start = parse_unsigned_decimal(first);
    if (!start) return std::nullopt;
    range.start = *start;
    range.end = file_size - 1;
    if (!second.empty()) {
      auto end = parse_unsigned_decimal(second);
      if (!end) return std::nullopt;
      range.end = std::min(*end, file_size - 1);
    }
  } else {
    if (second.empty()) return std::nullopt;
    auto suffix = parse_unsigned_decimal(second);
    if (!suffix) return std::nullopt;
    range.start = *suffix > file_size ? 0 : file_size - *suffix;
    range.end = file_size - 1;
  }
  if (range.start >= file_size || range.end < range.start) return std::nullopt;
  return range;
}

std::string_view guess_mime(const std::filesystem::path& path) {
  constexpr std::string_view kOther = "application/octet-stream";
  const std::filesystem::path file_name = path.filename();
  auto extension = name_extension(file_name.native());
  if (!extension || !is_valid_utf8(*extension)) return kOther;
  std::string lower = ascii_lower(*extension);
  if (lower == "mp4" || lower == "m4v") return "video/mp4";
  if (lower == "mov") return "video/quicktime";
  if (lower == "mkv") return "video/x-matroska";
  if (lower == "webm") return "video/webm";
  return kOther;
}

bool copy_limited(int file_fd, int connection_fd, std::uint64_t count) {
  std::array<char, kCopyBufferSize> buffer;
  while (count > 0) {
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(count, buffer.size()));
    ssize_t got = ::read(file_fd, buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (!send_all(connection_fd, std::string_view(buffer.data(), static_cast<size_t>(got)), 0)) {
      return false;
    }
    count -= static_cast<std::uint64_t>(got);
  }
  return true;
}

void handle_connection(UniqueFd connection, const MediaRegistry& registry,
                       const AccessPolicy& access, const ConnectionLimits& limits) {
  set_time_limit(connection.get(), SO_RCVTIMEO, limits.request_wait);
  set_time_limit(connection.get(), SO_SNDTIMEO, limits.send_stall);
  std::array<char, kRequestReadLimit> request;
  ssize_t got;
  do {
    got = ::recv(connection.get(), request.data(), request.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return;  // nothing in time (EAGAIN), an error or an early close
  respond(connection.get(),
          parse_request(std::string_view(request.data(), static_cast<size_t>(got))), registry,
          access);
  close_gracefully(std::move(connection));
}

}  // namespace zarvel
