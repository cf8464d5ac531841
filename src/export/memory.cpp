/*
 * Platform-independent memory rules: sysctl text to bytes, and bytes to an encode cap.
 */
#include "export/memory.h"

#include <algorithm>

#include "common/text.h"
#include "media/listing.h"

namespace zarvel {

std::optional<std::uint64_t> parse_memsize_output(std::string_view output) {
  if (!is_valid_utf8(output)) return std::nullopt;
  return parse_unsigned_decimal(trim_space(output));
}

std::uint64_t memory_worker_cap(std::optional<std::uint64_t> installed_bytes) {
  if (!installed_bytes) return 6;
  // Whole GiB, rounded down: 16 GiB gives 6 and 8 GiB gives 3, while 3 GiB counts as 4, giving 1,
  // which is raised to 2.
  std::uint64_t gib = *installed_bytes >> 30;
  if (gib < 5) gib = 4;
  return std::max<std::uint64_t>(gib * 10 / 25, 2);
}

}  // namespace zarvel
