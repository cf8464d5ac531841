// Naming of the preview copies that MediaServer::create_preview_proxy makes:
// one copy per source state (path, size, modification time), found again by
// later calls and later runs of the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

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

// The folder of this user's copies inside the temporary folder `temp_dir`:
// "zarvel-preview-{uid}", created 0700. Another user can create that name
// first (it is predictable), so it is used only when it is a folder of ours,
// not a link, closed to others; otherwise the copies go to a fresh private
// folder made for this server (found again for the rest of the run, not in
// later runs). Errors are the system's text.
class PreviewFolders {
 public:
  Result<std::filesystem::path> folder_in(const std::filesystem::path& temp_dir);

 private:
  std::mutex lock_;
  std::map<std::filesystem::path, std::filesystem::path> fallbacks_;
};

// "zarvel_preview_{media id}_{key:016x}.mp4"
std::string preview_copy_file_name(std::string_view media_id, std::uint64_t key);

// The ffmpeg arguments that write the copy of `source` to `output`.
std::vector<std::string> preview_copy_arguments(const std::filesystem::path& source,
                                                const std::filesystem::path& output);

}  // namespace zarvel
