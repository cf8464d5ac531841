// The last component of a path as a user reads it: trailing separators and
// "." components do not count, and "/", "." and ".." name no file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zarvel {

struct PathTail {
  std::filesystem::path folder;  // empty for a bare name: the current folder
  std::string name;              // raw bytes, not checked for UTF-8
};

// Nothing when the path ends in "..", is a root, is "." or is empty.
std::optional<PathTail> split_last_component(const std::filesystem::path& path);

}  // namespace zarvel
