// The test host's small HTTP/1.1 side: one request per connection, read whole
// (head and a Content-Length body), answered with Connection: close, except
// for event streams, which stay open.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zarvel::host {

struct HttpRequest {
  std::string method;
  std::string path;                            // without the query
  std::string query;                           // after "?", undecoded
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Reads one request from `fd`; nothing when the client sent no complete,
// well-formed request (head at most 64 KiB, body at most 16 MiB).
std::optional<HttpRequest> read_request(int fd);

// Writes all of `bytes`; false when the client is gone.
bool write_all(int fd, std::string_view bytes);

// A whole response with Content-Length, no caching, Connection: close.
bool write_response(int fd, int status, std::string_view content_type, std::string_view body);

// The value of `key` in a query "a=1&b=2" (undecoded); empty when absent.
std::string query_value(std::string_view query, std::string_view key);

}  // namespace zarvel::host
