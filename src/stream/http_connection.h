// One connection of the media server: one read of at most 4096 bytes is the
// whole request, one response (204, 404, 200 or 206, exact bytes), then the
// connection closes. Who may ask is access_policy.h's business. Only ids found in the registry are
// served: no path ever comes from the request.
//
// Runs on the connection's own thread. Takes the registry lock once, for the
// look-up only; never holds it during file or socket I/O. Every failure is
// dropped silently: it ends this connection and nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "stream/access_policy.h"
#include "stream/media_registry.h"

namespace zarvel {

inline constexpr std::size_t kRequestReadLimit = 4096;
inline constexpr std::size_t kCopyBufferSize = 65536;

// What the server looks at in a request: the first two words of the request
// line ("GET" and "/" when missing) and the values of the last "Range:",
// "Host:" and "Origin:" lines (names in any case, values trimmed), from the
// bytes decoded as lossy UTF-8.
struct HttpRequest {
  std::string method;
  std::string target;
  std::optional<std::string> range;
  std::optional<std::string> host;
  std::optional<std::string> origin;
};
HttpRequest parse_request(std::string_view bytes);

// One selected byte range, both ends inclusive.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// The range a "Range" value selects in a file of `file_size` bytes: only the
// first range of "bytes=a-b", "bytes=a-" or "bytes=-n", clamped to the file.
// Nothing for an empty file, a malformed value or one that selects nothing
// (the caller then serves the whole file: never a 416).
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t file_size);

// Content type by extension (ASCII case ignored): mp4/m4v, mov, mkv, webm;
// "application/octet-stream" for anything else.
std::string_view guess_mime(const std::filesystem::path& path);

// Sends `count` bytes read from the file's current position to the
// connection through one 65536-byte buffer. Stops early, returning false, at
// a read error, at end of file or at a write error.
bool copy_limited(int file_fd, int connection_fd, std::uint64_t count);

// How long a connection may hold its thread without progress: a request
// that has not arrived by `request_wait` is closed unanswered, and a client
// that takes nothing of the response for `send_stall` is dropped. The send
// limit is generous (as web servers' usual one): a paused video element stops
// reading and asks again with a range when it plays on.
struct ConnectionLimits {
  std::chrono::milliseconds request_wait = std::chrono::seconds(5);
  std::chrono::milliseconds send_stall = std::chrono::seconds(60);
};

// Serves one request on `connection` and closes it. Requests that `access`
// refuses (another host name, no token, a foreign origin) get the 404.
void handle_connection(UniqueFd connection, const MediaRegistry& registry,
                       const AccessPolicy& access, const ConnectionLimits& limits = {});

}  // namespace zarvel
