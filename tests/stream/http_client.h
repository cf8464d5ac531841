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

}  // namespace zarvel::testing
