/*
 * Splits a path's native text at its last '/' after stripping trailing separators and "."
 * components: "a/b/." gives folder "a" and name "b", and "/x" gives folder "/" and name "x".
 */
#include "common/path_name.h"

#include <string_view>

namespace zarvel {

std::optional<PathTail> split_last_component(const std::filesystem::path& path) {
  std::string_view text = path.native();
  // Drop trailing "/" and "/." so that "a/b/" and "a/b/." both end in "b".
  while (!text.empty()) {
    if (text.ends_with('/')) {
      text.remove_suffix(1);
    } else if (text == "." || text.ends_with("/.")) {
      text.remove_suffix(1);
    } else {
      break;
    }
  }
  size_t slash = text.rfind('/');
  std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  // A root or "." strips to empty text, so it names no file, and neither does "..".
  if (name.empty() || name == "..") return std::nullopt;
  std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
  if (slash == 0) folder = "/";
  return PathTail{std::filesystem::path(std::string(folder)), std::string(name)};
}

}  // namespace zarvel
