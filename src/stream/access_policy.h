// AccessPolicy: who may read from the media server. Loopback alone does not
// protect the user's videos: any web page in the user's browser can reach
// 127.0.0.1 (and DNS rebinding gets past browsers that guard it), and any
// program of any user on the machine can connect. So a request is answered
// only when all of these hold:
// - its Host names the server itself: 127.0.0.1 or localhost, with our port
//   (a page of another site, rebound to 127.0.0.1, still sends its own name);
// - its target carries this run's secret token ("token=" in the query; the
//   stream addresses carry it, so the page uses them as given);
// - it has no Origin, or one of the allowed page origins (the application's
//   own page by default; a test host may add its own).
// Cross-origin reads are granted to that origin alone, never to "*".
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvel {

// The origin of the application's own page, as the web view sends it.
inline constexpr std::string_view kAppPageOrigin = "zarvel://localhost";

class AccessPolicy {
 public:
  AccessPolicy(std::uint16_t port, std::string token);

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

  void allow_origin(std::string origin);
  bool origin_allowed(std::string_view origin) const;

  // "127.0.0.1:{port}" or "localhost:{port}" (host name in any case).
  bool host_allowed(std::string_view host) const;

  // Whether the query of `target` (after the first "?", pairs split at "&")
  // holds "token=" followed by exactly this run's token.
  bool token_shown(std::string_view target) const;

 private:
  const std::uint16_t port_;
  const std::string token_;
  mutable std::mutex lock_;
  std::vector<std::string> origins_;
};

// 32 lower-case hexadecimal digits from the system's random source, or
// nothing when it cannot be read.
std::optional<std::string> new_access_token();

}  // namespace zarvel
