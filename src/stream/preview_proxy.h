// Naming of the preview copies that MediaServer::create_preview_proxy makes:
// one copy per source state (path, size, modification time), found again by
// later calls and later runs of the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvel {

// What identifies one state of a source file; a value is missing when the
// file's status cannot be read (or its time lies before 1970).
struct SourceState {
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> modified_seconds;  // whole seconds since 1970 UTC
};
SourceState read_source_state(const std::filesystem::path& source);

// A 64-bit FNV-1a hash of the path bytes, the size and the time, each value
// framed so that a missing one differs from every present one. Fixed
// constants: the same inputs give the same key in every run.
std::uint64_t preview_copy_key(const std::filesystem::path& source, const SourceState& state);

// "zarvel_preview_{media id}_{key:016x}.mp4"
std::string preview_copy_file_name(std::string_view media_id, std::uint64_t key);

// The ffmpeg arguments that write the copy of `source` to `output`.
std::vector<std::string> preview_copy_arguments(const std::filesystem::path& source,
                                                const std::filesystem::path& output);

}  // namespace zarvel
