// Where the outside video tools are found. Both tools are looked for in the
// same places: beside the executable and in its bundle folders, then in the
// usual install prefixes, then by bare name on the program search path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvel {

// The path text to run for "ffmpeg" or "ffprobe". Never fails.
std::string find_binary(std::string_view name);

// The same search from a given executable path (nothing: skip the folders
// beside the executable). The system prefixes can be replaced for tests.
std::string find_binary_from(std::string_view name,
                             const std::optional<std::filesystem::path>& executable,
                             std::initializer_list<std::string_view> system_prefixes = {
                                 "/opt/homebrew/bin/", "/usr/local/bin/", "/usr/bin/"});

// A file path as one tool argument: unchanged when absolute, else behind
// "./", so that a name such as "-y.mp4" or "concat:a|b" is still read as a
// plain file and never as an option or a protocol.
std::string tool_file_argument(const std::filesystem::path& path);

// The running executable's path, when the system tells it.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace zarvel
