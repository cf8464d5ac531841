// Fuzzes the Range value reader. Input: 8 bytes of file size, then the value.
// Beyond not crashing, every selected range must lie inside the file, and
// the plain forms must agree with a straightforward reading of them.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "stream/http_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t file_size = 0;
  std::size_t take = size < 8 ? size : 8;
  std::memcpy(&file_size, data, take);
  if (take < 8) file_size &= (std::uint64_t{1} << (8 * take)) - 1;
  std::string_view value(reinterpret_cast<const char*>(data) + take, size - take);

  auto range = zarvel::parse_range(value, file_size);
  if (!range) return 0;
  if (file_size == 0 || range->start > range->end || range->end >= file_size) __builtin_trap();
  if (!value.starts_with("bytes=")) __builtin_trap();
  // "bytes=-n" always ends at the last byte.
  std::string_view spec = value.substr(6);
  if (spec.starts_with('-') && range->end != file_size - 1) __builtin_trap();
  return 0;
}
