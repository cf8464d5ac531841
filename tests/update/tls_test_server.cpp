/*
 * Runs a loopback HTTP or HTTPS server on a port the kernel picks, and answers each request with a
 * response scripted for its path. test_certificates makes an EC test CA and a localhost server
 * certificate once per process by running the openssl command line. For https the constructor
 * loads those into an SSL_CTX, then binds and listens before it starts an acceptor thread. The
 * acceptor polls the listener and starts one serving thread per connection; routes_, hits_,
 * connections_ and released_ are shared under mutex_. The destructor releases held responses,
 * stops and joins the acceptor, then joins every connection thread before it frees the context.
 */
#include "update/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/test_support.h"

namespace zarvel::testing {
namespace fs = std::filesystem;

const TestCertificates& test_certificates() {
  // The lambda-initialised function static runs the generation once per process, and C++ makes
  // that initialisation thread-safe; if it throws, the static stays uninitialised and the next
  // call tries again.
  static const TestCertificates certificates = [] {
    char pattern[] = "/tmp/zarvel-test-ca-XXXXXX";
    // mkdtemp replaces the XXXXXX in pattern in place, so afterwards pattern holds the real folder
    // name that made_dir copies below.
    fs::path dir = mkdtemp(pattern);
    TestCertificates made{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    // Each key is a P-256 EC private key; the helper returns openssl's exit status, which is 0 on
    // success.
    auto key = [&](const fs::path& out) {
      return run_program({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-out", out.string()});
    };
    write_file(dir / "ext.cnf",
               "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // The && chain stops at the first openssl step that fails: the CA key, a self-signed CA
    // certificate valid for two days, the server key, a signing request for CN=localhost, and then
    // the server certificate signed by the CA with the extensions above.
    bool ok =
        key(dir / "ca.key") == 0 &&
        run_program({"openssl", "req", "-x509", "-new", "-key", (dir / "ca.key").string(), "-out",
                     made.ca_file.string(), "-days", "2", "-subj", "/CN=Zarvel test CA"}) == 0 &&
        key(made.key_file) == 0 &&
        run_program({"openssl", "req", "-new", "-key", made.key_file.string(), "-out",
                     (dir / "server.csr").string(), "-subj", "/CN=localhost"}) == 0 &&
        run_program({"openssl", "x509", "-req", "-in", (dir / "server.csr").string(), "-CA",
                     made.ca_file.string(), "-CAkey", (dir / "ca.key").string(), "-CAcreateserial",
                     "-out", made.cert_file.string(), "-days", "2", "-extfile",
                     (dir / "ext.cnf").string()}) == 0;
    if (!ok) throw std::runtime_error("openssl could not make the test certificates");
    // Removed at exit; the folder name lives in a plain array, which outlives
    // every static object.
    static char made_dir[sizeof pattern];
    // sizeof pattern includes the terminating NUL, so the copy is a complete C string.
    std::memcpy(made_dir, pattern, sizeof pattern);
    // A lambda without captures converts to the plain function pointer that atexit takes, so it
    // reads the static made_dir and not the local dir, which is gone by then.
    std::atexit([] {
      std::error_code error;
      // The error_code overload keeps a failed removal from throwing while the process exits.
      fs::remove_all(made_dir, error);
    });
    return made;
  }();
  return certificates;
}

// Protocol::https loads the shared certificates into a new context, while plain_http leaves
// context_ null; serve and url use that null to choose raw socket calls and the http scheme.
TlsTestServer::TlsTestServer(Protocol protocol) {
  // A client that hangs up mid-answer must not end the test program.
  signal(SIGPIPE, SIG_IGN);
  if (protocol == Protocol::https) {
    const TestCertificates& certificates = test_certificates();
    context_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(context_, certificates.cert_file.c_str(), SSL_FILETYPE_PEM) !=
            1 ||
        SSL_CTX_use_PrivateKey_file(context_, certificates.key_file.c_str(), SSL_FILETYPE_PEM) !=
            1) {
      throw std::runtime_error("test server: cannot load its certificate");
    }
  }
  // SOCK_CLOEXEC keeps the listening socket from being inherited by any program the test process
  // execs.
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("test server: cannot listen");
  }
  // port_ is set before the acceptor starts, because url() and the tests read it as soon as
  // construction returns.
  port_ = ntohs(address.sin_port);
  // The thread captures this, so the server must not move; the class deletes copying.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsTestServer::~TlsTestServer() {
  // stopping_ ends accept_loop within one 100 ms poll timeout. release() comes first so that a
  // connection held after its first piece can finish; otherwise the joins below would wait
  // forever.
  stopping_ = true;
  release();
  // shutdown wakes the acceptor before close, so the descriptor is not closed while the acceptor
  // may still be polling it.
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  close(listener_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // The acceptor is already joined, so the swap under the lock takes every connection thread it
    // ever started and no new one can be added.
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection.join();
  if (context_) SSL_CTX_free(context_);
}

// Setting a route again replaces the earlier response. A serving thread copies its response under
// the lock, so a change affects only requests that arrive later.
void TlsTestServer::route(const std::string& path, ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(response);
}

std::string TlsTestServer::url(const std::string& path) const {
  return (context_ ? "https://localhost:" : "http://localhost:") + std::to_string(port_) + path;
}

// released_ never goes back to false, so after one release every later hold_after_first response
// goes on without waiting.
void TlsTestServer::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  released_cv_.notify_all();
}

// operator[] inserts a zero count for a path nobody asked for, so such a path reads 0.
int TlsTestServer::hits(const std::string& path) {
  std::lock_guard lock(mutex_);
  return hits_[path];
}

void TlsTestServer::accept_loop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 100 ms timeout lets the loop see stopping_ even when no client connects; timeouts and
    // poll errors just go round again.
    if (poll(&waiting, 1, 100) <= 0) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, such as one after the destructor's shutdown, is skipped; the loop then ends
    // on stopping_.
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Each connection has its own thread, so a held or paused response does not block other
    // clients; the thread owns fd and closes it.
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// Reads one request head, answers it once from its route and closes the connection, which the
// Connection: close header announces.
void TlsTestServer::serve(int fd) {
  // With a context, each connection gets its own SSL object; receive, send and finish choose TLS
  // or raw socket calls by whether ssl is null.
  SSL* ssl = context_ ? SSL_new(context_) : nullptr;
  auto receive = [&](char* buffer, int size) {
    return ssl ? SSL_read(ssl, buffer, size)
               : static_cast<int>(::read(fd, buffer, static_cast<size_t>(size)));
  };
  auto send = [&](const std::string& bytes) {
    if (ssl) {
      SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      (void)!::write(fd, bytes.data(), bytes.size());
    }
  };
  auto finish = [&] {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    close(fd);
  };
  if (ssl) {
    SSL_set_fd(ssl, fd);
    // A failed handshake, for example with a client that does not trust the certificate, closes
    // the connection before any request is read or counted in hits.
    if (SSL_accept(ssl) != 1) return finish();
  }
  std::string request;
  char buffer[4096];
  // Reads until the blank line that ends the head, or until 64 KiB have arrived; any request body
  // is ignored.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    int got = receive(buffer, static_cast<int>(sizeof buffer));
    // A client that closes before its head is complete gets no answer and is not counted.
    if (got <= 0) return finish();
    request.append(buffer, static_cast<size_t>(got));
  }
  // The path is the text between the first and the second space of the request line: for "GET
  // /latest.json HTTP/1.1", start is 4 and the path is /latest.json.
  size_t start = request.find(' ') + 1;
  std::string path = request.substr(start, request.find(' ', start) - start);
  ScriptedResponse response;
  {
    std::lock_guard lock(mutex_);
    // The hit is counted before the route lookup, so requests to unrouted paths are counted too.
    ++hits_[path];
    auto found = routes_.find(path);
    // An unrouted path gets status 404 with the body "not found".
    if (found == routes_.end()) {
      response.status = 404;
      response.pieces = {"not found"};
    } else {
      // The response is copied under the lock, so route() may change it while this one is being
      // sent.
      response = found->second;
    }
  }
  // Content-Length is the sum of all pieces, so a body sent in several pieces is still announced
  // at its full size; with declare_length false, the body ends only when the connection closes.
  size_t length = 0;
  for (const auto& piece : response.pieces) length += piece.size();
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " Scripted\r\n";
  // Scripted headers go out verbatim, so with declare_length off a test can announce its own
  // Content-Length that the body does not match.
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  if (response.declare_length) head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "Connection: close\r\n\r\n";
  send(head);
  for (size_t i = 0; i < response.pieces.size(); ++i) {
    // The pause comes before every piece after the first, so three pieces with pause_ms 150 take
    // at least 300 ms after the head.
    if (i > 0 && response.pause_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(response.pause_ms));
    }
    const std::string& piece = response.pieces[i];
    // Empty pieces are skipped rather than written as zero-length writes.
    if (!piece.empty()) send(piece);
    if (i == 0 && response.drop_after_first) {
      // Cut off without a TLS close: the client sees the body end early.
      if (ssl) SSL_free(ssl);
      close(fd);
      return;
    }
    // The hold comes after the first piece, so the client has already seen the head and some of
    // the body; it lasts until release() sets released_.
    if (i == 0 && response.hold_after_first) {
      std::unique_lock lock(mutex_);
      // The predicate form checks released_ first, so a release() that came before this wait is
      // not missed.
      released_cv_.wait(lock, [this] { return released_; });
    }
  }
  // finish sends the TLS close alert before closing, so the client sees a clean end, unlike in the
  // drop case above.
  finish();
}

// Binds a socket to a port the kernel picks on the loopback address, reads that port back and
// closes the socket without ever listening on it.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace zarvel::testing
