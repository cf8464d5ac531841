// A loopback HTTPS server for the updater's tests, with a test CA that
// openssl makes at test time. Each path answers a scripted response: status,
// headers, a body sent in pieces with pauses, optionally cut off midway or
// held until the test releases it. It can speak plain HTTP instead, for the
// tests of what the updater must never fetch.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zarvel::testing {

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> pieces;  // the body, sent piece by piece
  int pause_ms = 0;                 // between pieces
  bool declare_length = true;       // Content-Length, or close-delimited
  bool drop_after_first = false;    // close the connection after the first piece
  bool hold_after_first = false;    // wait for release() after the first piece
};

// The CA and the server's certificate (localhost and 127.0.0.1), made once
// per test program in a folder of its own.
struct TestCertificates {
  std::filesystem::path ca_file, cert_file, key_file;
};
const TestCertificates& test_certificates();

class TlsTestServer {
 public:
  enum class Protocol { https, plain_http };
  explicit TlsTestServer(Protocol protocol = Protocol::https);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  void route(const std::string& path, ScriptedResponse response);
  std::string url(const std::string& path) const;  // https://localhost:<port><path>, or http://
  int port() const { return port_; }
  // Lets held responses go on.
  void release();
  // Requests received per path.
  int hits(const std::string& path);

 private:
  void accept_loop();
  void serve(int fd);

  SSL_CTX* context_ = nullptr;  // null for plain HTTP
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::map<std::string, ScriptedResponse> routes_;
  std::map<std::string, int> hits_;
  std::vector<std::thread> connections_;
};

// A port on 127.0.0.1 where nothing listens.
int closed_port();

}  // namespace zarvel::testing
