/*
 * Finds and checks the installed bundle on disk. locate_bundle goes from the executable path to
 * its bundle folder, and is_bundle checks the marker and executable without following links.
 * staging_prefix names the update folders that remove_update_leftovers clears beside the bundle.
 */
#include "update/bundle.h"

#include <sys/stat.h>

#include <fstream>

#include "common/text.h"

namespace zarvel::update {
namespace fs = std::filesystem;

namespace {

bool is_regular_file_no_follow(const fs::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

bool is_bundle(const fs::path& folder) {
  return is_regular_file_no_follow(folder / std::string(kBundleMarker)) &&
         is_regular_file_no_follow(folder / std::string(kBundleExecutable));
}

std::optional<std::string> bundle_version(const fs::path& bundle) {
  std::ifstream marker(bundle / std::string(kBundleMarker));
  std::string line;
  while (std::getline(marker, line)) {
    // Drops the carriage return of a marker file written with CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The eight characters "version " come before the version text.
    if (line.starts_with("version ")) return line.substr(8);
  }
  return std::nullopt;
}

std::string staging_prefix(const BundleLocation& location) {
  std::string prefix = ".";
  prefix += location.bundle.filename().string();
  prefix += ".update-";
  return prefix;
}

Result<BundleLocation> locate_bundle(const fs::path& executable_path) {
  if (executable_path.empty() || !executable_path.is_absolute()) {
    return fail("cannot locate the application bundle: the executable path is unknown");
  }
  fs::path walked;
  // Each prefix of the normalised path is checked with lstat, so a link anywhere along the path,
  // not only at its end, is refused.
  for (const fs::path& part : executable_path.lexically_normal()) {
    walked /= part;
    struct stat info {};
    if (lstat(walked.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      return fail(
          "cannot locate the application bundle: the executable path passes through a "
          "symlink (" +
          path_text(walked) + ")");
    }
  }
  fs::path normal = executable_path.lexically_normal();
  // /opt/Zarvel/bin/zarvel gives the bundle /opt/Zarvel, which is accepted only if it holds the
  // marker and the executable.
  fs::path bundle = normal.parent_path().parent_path();
  if (normal.parent_path().filename() != "bin" || normal.filename() != "zarvel" ||
      !is_bundle(bundle)) {
    return fail("cannot locate the application bundle: " + path_text(normal) +
                " is not inside one");
  }
  return BundleLocation{bundle, bundle / std::string(kBundleExecutable)};
}

void remove_update_leftovers(const fs::path& executable_path) {
  auto location = locate_bundle(executable_path);
  if (!location) return;
  std::string prefix = staging_prefix(*location);
  std::error_code error;
  // Errors are ignored: an unreadable folder yields no entries, and a failed removal leaves its
  // entry. For a bundle named Zarvel, the prefix is .Zarvel.update-.
  for (const auto& entry : fs::directory_iterator(location->bundle.parent_path(), error)) {
    if (entry.path().filename().string().starts_with(prefix)) fs::remove_all(entry.path(), error);
  }
}

}  // namespace zarvel::update
