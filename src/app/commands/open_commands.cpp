/*
 * Opens a folder or a web address with the system opener, detached; an address goes only when it
 * begins with an allowed prefix.
 */
#include "app/commands/open_commands.h"

#include "common/process.h"

namespace zarvel {

bool site_allowed(std::string_view url, std::span<const std::string_view> prefixes) {
  // An empty prefix list allows no address.
  for (std::string_view prefix : prefixes) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

Result<void> open_folder(const std::string& path, const std::string& opener) {
  return run_detached(opener, {path});
}

Result<void> open_site(const std::string& url, std::span<const std::string_view> prefixes,
                       const std::string& opener) {
  if (!site_allowed(url, prefixes)) return fail("Endereço não permitido.");
  return run_detached(opener, {url});
}

}  // namespace zarvel
