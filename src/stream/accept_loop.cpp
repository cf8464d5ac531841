/*
 * Opens the media server's loopback listener and runs the loop that accepts its connections.
 * listen_on_loopback binds to port 0 so that the system picks a free port, then reads the chosen
 * port back with getsockname. accept_connections blocks in accept forever and hands each new
 * descriptor to ConnectionThreads.
 */
#include "stream/accept_loop.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "common/text.h"

namespace zarvel {
namespace {

UniqueFd new_tcp_socket() {
#ifdef SOCK_CLOEXEC
  return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  // Without SOCK_CLOEXEC the flag is set after creation, so a fork and exec in between could
  // inherit the socket.
  if (socket.valid()) ::fcntl(socket.get(), F_SETFD, FD_CLOEXEC);
  return socket;
#endif
}

UniqueFd accept_connection(int listener) {
#ifdef __linux__
  // accept4 sets close-on-exec in the same call; other systems set it afterwards.
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
#else
  UniqueFd connection(::accept(listener, nullptr, nullptr));
  if (connection.valid()) ::fcntl(connection.get(), F_SETFD, FD_CLOEXEC);
  return connection;
#endif
}

}  // namespace

Result<LoopbackListener> listen_on_loopback() {
  const std::string kBindError = "Falha ao iniciar servidor de prévia local: ";
  LoopbackListener listener;
  listener.socket = new_tcp_socket();
  if (!listener.socket.valid()) return fail(kBindError + system_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener.socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
          0 ||
      ::listen(listener.socket.get(), SOMAXCONN) != 0) {
    return fail(kBindError + system_error_text(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int error = errno;
    listener.socket.reset();
    return fail("Falha ao obter porta local: " + system_error_text(error));
  }
  // getsockname reports the port in network byte order.
  listener.port = ntohs(address.sin_port);
  return listener;
}

void accept_connections(int listener, ConnectionThreads& threads) {
  for (;;) {
    UniqueFd connection = accept_connection(listener);
    if (!connection.valid()) {
      // Out of descriptors or memory: each retry would fail at once, so give
      // the system a moment instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
#ifdef SO_NOSIGPIPE
    // Where SO_NOSIGPIPE exists, writing to a peer that has gone away returns an error instead of
    // raising SIGPIPE, which ends the process by default.
    int on = 1;
    ::setsockopt(connection.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    threads.dispatch(std::move(connection));
  }
}

}  // namespace zarvel
