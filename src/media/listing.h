// A folder's video files, in the order that decides their media ids, and the
// numbering of the files an export writes into its destination folder.
// Stateless free functions: each call reads the folder once, on the caller's
// thread; any thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zarvel {

// The regular files (links followed) of one folder, one level deep, whose
// extension is a video extension, not hidden, sorted stably by their
// ASCII-lower-cased names compared as unsigned bytes (a name that is not UTF-8
// sorts first). Paths are the folder joined with the listed name, unresolved.
// Fails only when the folder cannot be opened: "Não foi possível abrir a
// pasta: " and the system's text.
Result<std::vector<std::filesystem::path>> list_videos_in_dir(const std::filesystem::path& dir);

// The first number for a batch exported into `dir`: 1 + the largest n among
// entries named "zarvel" n ".mp4" (any case, optional "+", leading zeros,
// n at most 2^64-1); 1 for none or an unreadable folder. Never fails.
//
// When the largest n is already 2^64-1 no 64-bit number is left above it:
// the result is then kExportNumbersExhausted (0, a value the normal case never
// gives) and export_file_name(base, index) yields no name for it, so a batch
// into such a folder fails its clips instead of reusing a name.
std::uint64_t next_export_number(const std::filesystem::path& dir);

inline constexpr std::uint64_t kExportNumbersExhausted = 0;

// The number n of an entry named "zarvel" n ".mp4" as next_export_number
// reads it; nothing for any other name.
std::optional<std::uint64_t> export_number(std::string_view name);

// "zarvel{:06}.mp4": zarvel000007.mp4, zarvel1234567.mp4.
std::string export_file_name(std::uint64_t number);

// The name of the clip at `index` (from 0, request order) of a batch whose
// first number is `base` (from next_export_number). Nothing when base is
// kExportNumbersExhausted or base + index does not fit into 64 bits: such a
// name could not be told apart from one already in the folder.
std::optional<std::string> export_file_name(std::uint64_t base, std::uint64_t index);

// The extension of a file name: the text after its last "."; none when there
// is no "." or the only one starts the name ("video." has the empty one).
std::optional<std::string_view> name_extension(std::string_view file_name);

// An unsigned decimal: an optional single "+", then one or more ASCII digits
// and nothing else, at most 2^64-1. Leading zeros are allowed.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace zarvel
