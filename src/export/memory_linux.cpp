#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/unique_fd.h"
#include "export/memory.h"
#include "media/listing.h"

namespace zarvel {
namespace {

// The first line of a small system file; opened close-on-exec, since other
// threads may be starting programs meanwhile.
std::string first_line(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  char buffer[64];
  ssize_t got;
  do {
    got = ::read(fd.get(), buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return {};
  std::string text(buffer, static_cast<std::size_t>(got));
  return text.substr(0, text.find('\n'));
}

}  // namespace

std::optional<std::uint64_t> online_memory_block_bytes(const std::filesystem::path& memory_dir) {
  // block_size_bytes is hexadecimal without a prefix.
  const std::string size_text = first_line(memory_dir / "block_size_bytes");
  if (size_text.empty() ||
      size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
      size_text.size() > 16) {
    return std::nullopt;
  }
  const std::uint64_t block_size = std::strtoull(size_text.c_str(), nullptr, 16);
  if (block_size == 0) return std::nullopt;

  std::uint64_t blocks = 0;
  std::error_code error;
  // Incremented with an error code: this must not throw.
  for (std::filesystem::directory_iterator it(memory_dir, error), end; !error && it != end;
       it.increment(error)) {
    const std::filesystem::path& entry = it->path();
    const std::string name = entry.filename().string();
    if (!name.starts_with("memory") || !parse_unsigned_decimal(name.substr(6))) continue;
    if (first_line(entry / "online") == "1") ++blocks;
  }
  if (error || blocks == 0 || blocks > UINT64_MAX / block_size) return std::nullopt;
  return blocks * block_size;
}

// Linux has no hw.memsize. The kernel's page count leaves out what firmware
// and the kernel reserved (an 8 GiB machine shows about 7.6 GiB); the online
// memory blocks cover the installed memory. The larger of the two is taken,
// in case the blocks describe only part of it.
std::optional<std::uint64_t> installed_memory_bytes() {
  std::optional<std::uint64_t> installed = online_memory_block_bytes("/sys/devices/system/memory");
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    const std::uint64_t managed =
        static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    if (!installed || *installed < managed) installed = managed;
  }
  return installed;
}

}  // namespace zarvel
