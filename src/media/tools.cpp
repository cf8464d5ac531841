/*
 * Locates the video tools and formats file arguments for them. find_binary reads the executable's
 * path and passes it to find_binary_from. That function tries folders beside the executable first,
 * then the system prefixes, and finally returns the bare name.
 */
#include "media/tools.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "common/text.h"

namespace zarvel {
namespace {

// A link that leads to a regular file counts; a directory or a dangling link does not.
bool is_regular_file_following_links(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Any kind of entry counts, but a link must lead somewhere: a dangling link
// would only fail later, where the next prefix might have worked.
bool exists_any_kind(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code error;
  // On systems without /proc the read fails, and the folders beside the executable are skipped.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

std::string find_binary_from(std::string_view name,
                             const std::optional<std::filesystem::path>& executable,
                             std::initializer_list<std::string_view> system_prefixes) {
  const std::filesystem::path tool(name);
  if (executable && executable->has_parent_path()) {
    const auto dir = executable->parent_path();
    std::vector<std::filesystem::path> folders = {dir, dir / "ffmpeg", dir / "resources" / "ffmpeg",
                                                  dir / "resources"};
    // At "/" the parent path equals the folder itself, so the parent's Resources folders are added
    // only when a distinct parent exists.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
      const auto parent = dir.parent_path();
      folders.push_back(parent / "Resources" / "ffmpeg");
      folders.push_back(parent / "Resources");
    }
    for (const auto& folder : folders) {
      auto candidate = folder / tool;
      if (is_regular_file_following_links(candidate)) return path_text(candidate);
    }
  }
  // Each prefix ends in '/', so plain concatenation forms the path.
  for (std::string_view prefix : system_prefixes) {
    std::string candidate = std::string(prefix) + std::string(name);
    if (exists_any_kind(candidate)) return candidate;
  }
  // The bare name leaves the lookup to the program search path of whatever runs it.
  return std::string(name);
}

std::string tool_file_argument(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // For example, "dir/-x.mp4" becomes "./dir/-x.mp4".
  if (text.starts_with('/')) return text;
  return "./" + text;
}

std::string find_binary(std::string_view name) {
  return find_binary_from(name, current_executable_path());
}

}  // namespace zarvel
