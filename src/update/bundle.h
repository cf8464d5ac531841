// The installed application bundle: one folder holding the executable and
// what it needs at run time, which an update replaces as a whole.
//
// Linux layout (what the package script builds):
//   <bundle>/zarvel-bundle      marker file: "zarvel-bundle 1" and the version
//   <bundle>/bin/zarvel         the executable
//   <bundle>/licencas/          licence texts of what ships with it
// On macOS the bundle is the usual <name>.app/Contents/MacOS/<executable>.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarvel::update {

inline constexpr std::string_view kBundleMarker = "zarvel-bundle";
inline constexpr std::string_view kBundleExecutable = "bin/zarvel";

struct BundleLocation {
  std::filesystem::path bundle;      // the bundle folder, as the executable was started
  std::filesystem::path executable;  // where the bundle's executable stands in it
};

// The running executable's path as it was started (not resolved through
// links), made absolute; empty when the system cannot tell.
std::string running_executable_path();

// Whether the executable at `executable_path` (links resolved) runs from an
// installed bundle. Fails with the text the update command shows.
Result<void> instalavel(std::string_view executable_path);

// The bundle the executable at `executable_path` belongs to, for replacing
// it. Fails (in English) when the path passes through a symbolic link or the
// executable is not inside a bundle.
Result<BundleLocation> locate_bundle(const std::filesystem::path& executable_path);

// Whether `folder` holds a complete bundle (marker and executable, both
// regular files).
bool is_bundle(const std::filesystem::path& folder);

// The version the bundle's marker file names on its "version <v>" line;
// nothing when it names none or cannot be read.
std::optional<std::string> bundle_version(const std::filesystem::path& bundle);

// Staging folders of updates sit beside the bundle under this prefix:
// "." + bundle name + ".update-".
std::string staging_prefix(const BundleLocation& location);

// Removes what an earlier update left beside the bundle (the replaced bundle,
// a half-made staging folder). Called by the new bundle once it runs.
void remove_update_leftovers(const std::filesystem::path& executable_path);

}  // namespace zarvel::update
