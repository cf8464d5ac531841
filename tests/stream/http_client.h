// A bare HTTP client over real loopback sockets: sends exact request bytes and
// returns the exact response bytes, so tests can compare them byte for byte.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace zarvel::testing {

// A connected TCP socket to 127.0.0.1:port.
inline UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return fd;
}

inline void send_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

// Reads until the peer closes (or `limit` bytes have come).
inline std::string read_to_end(int fd, std::size_t limit = std::string::npos) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < limit) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

// Sends the request and returns everything the server answers before closing.
inline std::string http_exchange(std::uint16_t port, std::string_view request) {
  UniqueFd fd = connect_loopback(port);
  send_bytes(fd.get(), request);
  return read_to_end(fd.get());
}

// The request as the application's page would send it to the server at
// `port`: its target (the second word of the first line, when it begins with
// "/") carries the token, and a Host line naming the server follows the first
// line. Garbage without a line feed is left as it is.
inline std::string authorize(std::string request, std::uint16_t port, std::string_view token) {
  const size_t line_end = request.find('\n');
  if (line_end == std::string::npos) return request;
  const size_t target = request.find('/');
  if (target < line_end) {
    size_t end = target;
    while (end<line_end&& static_cast<unsigned char>(request[end])> 0x20 &&
           static_cast<unsigned char>(request[end]) < 0x80) {
      ++end;
    }
    const bool has_query = request.substr(target, end - target).find('?') != std::string::npos;
    request.insert(end, std::string(has_query ? "&" : "?") + "token=" + std::string(token));
  }
  request.insert(request.find('\n') + 1, "Host: 127.0.0.1:" + std::to_string(port) + "\r\n");
  return request;
}

// The token in a stream address ("...?token=T").
inline std::string token_of(std::string_view address) {
  const size_t at = address.find("token=");
  return at == std::string_view::npos ? std::string() : std::string(address.substr(at + 6));
}

}  // namespace zarvel::testing
