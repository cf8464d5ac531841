/*
 * Holds the checks the media server applies to each request, and makes the run's token. The port
 * and token are fixed at construction. Only the list of allowed origins can change, so it alone is
 * guarded by the mutex.
 */
#include "stream/access_policy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/text.h"
#include "common/unique_fd.h"

namespace zarvel {
namespace {

// Compares in a time that does not depend on where the texts differ.
bool same_secret(std::string_view given, std::string_view secret) {
  // Only a length mismatch ends the comparison early; for texts of equal length every byte is
  // XORed in.
  if (given.size() != secret.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < secret.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
  }
  return difference == 0;
}

}  // namespace

AccessPolicy::AccessPolicy(std::uint16_t port, std::string token)
    : port_(port), token_(std::move(token)), origins_{std::string(kAppPageOrigin)} {}

void AccessPolicy::allow_origin(std::string origin) {
  std::lock_guard guard(lock_);
  // Duplicates are ignored, so repeated calls leave a single entry.
  if (std::find(origins_.begin(), origins_.end(), origin) == origins_.end()) {
    origins_.push_back(std::move(origin));
  }
}

bool AccessPolicy::origin_allowed(std::string_view origin) const {
  std::lock_guard guard(lock_);
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

bool AccessPolicy::host_allowed(std::string_view host) const {
  const std::string port = ":" + std::to_string(port_);
  if (!host.ends_with(port)) return false;
  // Only the exact port suffix is cut off: with port 8080, "LOCALHOST:8080" leaves "localhost" and
  // passes, while "127.0.0.1.example:8080" leaves a name that matches neither.
  const std::string name = ascii_lower(host.substr(0, host.size() - port.size()));
  return name == "127.0.0.1" || name == "localhost";
}

bool AccessPolicy::token_shown(std::string_view target) const {
  size_t query_start = target.find('?');
  // An empty token is never shown, so with no token every target fails this check.
  if (query_start == std::string_view::npos || token_.empty()) return false;
  std::string_view query = target.substr(query_start + 1);
  constexpr std::string_view kName = "token=";
  bool shown = false;
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    // The loop goes on after a match, so every pair is compared wherever it stands;
    // "a=1&token=<token>" passes.
    if (pair.starts_with(kName) && same_secret(pair.substr(kName.size()), token_)) shown = true;
  }
  return shown;
}

std::optional<std::string> new_access_token() {
  unsigned char bytes[16];
  UniqueFd random(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!random.valid()) return std::nullopt;
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = ::read(random.get(), bytes + filled, sizeof bytes - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    filled += static_cast<size_t>(got);
  }
  // Each of the 16 bytes becomes two digits, high half first: 0xA3 gives "a3".
  constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token += kDigits[byte >> 4];
    token += kDigits[byte & 0x0F];
  }
  return token;
}

}  // namespace zarvel
