// The updater: the one narrow interface the update commands use. It fetches
// the release manifest over HTTPS, says whether its release is newer than the
// running version, downloads the package with progress, verifies its minisign
// signature and puts the new bundle in place of the running one.
//
// Failures are English texts that name what failed; the update commands turn
// them into the user's texts by the words they contain ("could not fetch",
// "error sending request", "timed out", "signature", "minisign", "symlink").
// A text's own wording comes before any local path it quotes: the words are
// looked for there only, so a folder's name never decides the kind.
//
// Thread-safety: an Updater is a plain value; any number of checks may run at
// once on separate threads. Installing is not guarded here: the caller admits
// one installation at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "update/https_client.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/package_install.h"
#include "update/semver.h"

namespace zarvel::update {

inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{2} << 30;

struct UpdaterSettings {
  std::string endpoint;         // https:// address of the release manifest
  std::string public_key;       // minisign public key (see parse_public_key)
  std::string current_version;  // the running version, semantic-version text
  std::string executable_path;  // the running executable, as it was started
  std::string ca_file;          // trusted roots; empty: the system's store
  std::string platform = std::string(this_platform());
  HttpsOptions manifest_http;  // defaults: 10 s to connect, 30 s in all, 1 MiB
  HttpsOptions package_http = {.total_timeout_ms = 30 * 60'000, .max_bytes = kMaxPackageBytes};
  InstallCalls install_calls;  // the system's; tests watch or fail them
  // Runs the step that puts the new bundle in place unless the attempt has
  // been abandoned (the program's window has closed), and keeps it from being
  // abandoned meanwhile; false when abandoned. Empty: never abandoned.
  std::function<bool(const std::function<void()>& step)> unless_abandoned;
};

struct Updater {
  UpdaterSettings settings;
  MinisignKey key;
  SemVer current;
};

// The trusted comment a release's package signature carries:
// "zarvel <version> <platform>".
std::string release_comment(std::string_view version, std::string_view platform);

// Checks the settings (HTTPS endpoint, readable key, semantic version).
Result<Updater> make_updater(UpdaterSettings settings);

// Nothing when the release on the server is not newer than the running one.
Result<std::optional<Release>> check(const Updater& updater);

// Called for every piece of the download before it is written: its length and
// the declared length of the whole package (none when the server gives none).
using ChunkCallback = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

// Downloads `release`'s package beside the running bundle, calls `on_complete`
// once after the last piece, then verifies the signature and only if it
// verifies, and its trusted comment names `release`'s version and this
// platform ("zarvel <version> <platform>"), unpacks the package from the
// bytes it verified, checks that the bundle's marker names that version and
// that its bin/zarvel is a regular file its owner may execute, puts the new
// bundle on disk and swaps it with the running bundle (unless
// the attempt was abandoned). Answers the new bundle's executable, to
// restart. A failure at any point leaves the running bundle as it was and
// nothing of the attempt behind, except when the running bundle could not be
// put back after a failed swap: then it stays where the failure's text says.
Result<std::filesystem::path> download_and_install(const Updater& updater, const Release& release,
                                                   const ChunkCallback& on_chunk,
                                                   const std::function<void()>& on_complete);

}  // namespace zarvel::update
