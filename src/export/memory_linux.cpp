#include <unistd.h>

#include "export/memory.h"

namespace zarvel {

// Linux has no hw.memsize; the kernel's count of physical pages is the
// installed memory it manages.
std::optional<std::uint64_t> installed_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace zarvel
