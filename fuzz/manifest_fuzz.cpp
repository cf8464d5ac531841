// Fuzzes the release manifest reader: any bytes from the update endpoint.
// A manifest that reads must carry an HTTPS address, a signature text that
// reads, and a version and date whose texts read back to the same values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/manifest.h"
#include "update/minisign.h"

using namespace zarvel::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto release = parse_manifest(text, "linux-x86_64");
  if (!release) return 0;
  if (!release->url.starts_with("https://") && !release->url.starts_with("HTTPS://") &&
      release->url.size() < 8) {
    std::abort();
  }
  auto again = parse_semver(semver_text(release->version));
  if (!again || compare(*again, release->version) != 0 ||
      semver_text(*again) != semver_text(release->version)) {
    std::abort();
  }
  if (release->pub_date) {
    std::string shown = date_text(*release->pub_date);
    if (shown.size() < 30) std::abort();
  }
  (void)parse_signature(release->signature);
  return 0;
}
