#include "update/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/text.h"
#include "common/unique_fd.h"
#include "update/bundle.h"
#include "update/package_install.h"

namespace zarvel::update {
namespace fs = std::filesystem;

namespace {

// A staging folder beside the bundle, removed with its content unless kept.
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  ~StagingFolder() {
    if (!kept_) {
      std::error_code error;
      fs::remove_all(path_, error);
    }
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return fail("cannot write the update package: " + system_error_text(errno));
    bytes = bytes.subspan(static_cast<size_t>(wrote));
  }
  return {};
}

// Looked at without following a link: the name itself must be the program.
bool is_owner_executable_file(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR);
}

}  // namespace

std::string release_comment(std::string_view version, std::string_view platform) {
  return "zarvel " + std::string(version) + " " + std::string(platform);
}

Result<Updater> make_updater(UpdaterSettings settings) {
  if (ascii_lower(std::string_view(settings.endpoint).substr(0, 8)) != "https://") {
    return fail("refusing an update endpoint that is not HTTPS: " + settings.endpoint);
  }
  auto key = parse_public_key(settings.public_key);
  if (!key) return Error{key.error()};
  auto current = parse_semver(settings.current_version);
  if (!current)
    return fail("the running version is not a semantic version: " + settings.current_version);
  settings.package_http.ca_file = settings.manifest_http.ca_file = settings.ca_file;
  return Updater{std::move(settings), *key, std::move(*current)};
}

Result<std::optional<Release>> check(const Updater& updater) {
  auto text = https_get(updater.settings.endpoint, updater.settings.manifest_http);
  if (!text) return Error{text.error()};
  auto release = parse_manifest(*text, updater.settings.platform);
  if (!release) return Error{release.error()};
  if (compare(release->version, updater.current) <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

Result<fs::path> download_and_install(const Updater& updater, const Release& release,
                                      const ChunkCallback& on_chunk,
                                      const std::function<void()>& on_complete) {
  // Never below or at the running version, whoever hands the release in.
  if (compare(release.version, updater.current) <= 0) {
    return fail("refusing to install " + semver_text(release.version) + ": it is not newer than " +
                semver_text(updater.current));
  }
  auto signature = parse_signature(release.signature);
  if (!signature) return Error{signature.error()};
  auto location = locate_bundle(updater.settings.executable_path);
  if (!location) return Error{location.error()};

  std::string pattern =
      (location->bundle.parent_path() / (staging_prefix(*location) + "XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    return fail("cannot prepare the update beside " + path_text(location->bundle) + ": " +
                system_error_text(errno));
  }
  StagingFolder staging{fs::path(name.data())};
  fs::path package = staging.path() / "package.tar.gz";

  // One descriptor for writing, checking and unpacking: the name is never
  // opened again, so whatever replaces it on disk is never read.
  UniqueFd file(::open(package.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.valid()) return fail("cannot write the update package: " + system_error_text(errno));
  Result<void> downloaded =
      https_download(release.url, updater.settings.package_http,
                     [&](std::span<const std::uint8_t> piece, std::optional<std::uint64_t> total) {
                       if (on_chunk) on_chunk(piece.size(), total);
                       return write_all(file.get(), piece);
                     });
  if (!downloaded) return Error{downloaded.error()};
  // The package itself is never flushed to disk: it is removed once
  // unpacked, and what must survive a power loss is the unpacked bundle.
  if (on_complete) on_complete();

  // Nothing of the download is unpacked before its signature verifies and
  // names this very release: a genuine older or other platform's package
  // must not pass for the one the manifest offers.
  if (Result<void> verified = verify_fd(updater.key, *signature, file.get()); !verified) {
    return Error{verified.error()};
  }
  const std::string version = semver_text(release.version);
  if (signature->trusted_comment != release_comment(version, updater.settings.platform)) {
    return fail("the package signature is for another release: its trusted comment does not name " +
                version + " for " + updater.settings.platform);
  }

  fs::path unpacked = staging.path() / "new";
  std::error_code error;
  fs::create_directory(unpacked, error);
  if (error) return fail("cannot unpack the update package: " + error.message());
  auto bundle = extract_package(file.get(), unpacked);
  if (!bundle) return Error{bundle.error()};
  file.reset();
  fs::remove(package, error);
  if (bundle_version(*bundle) != version) {
    return fail(
        "the package signature does not match its bundle: the bundle's marker does not "
        "name version " +
        version);
  }
  // A program that cannot be started would stand in place of one that can.
  if (!is_owner_executable_file(*bundle / std::string(kBundleExecutable))) {
    return fail("the update package's bundle cannot be started: its " +
                std::string(kBundleExecutable) +
                " is not a regular file that its owner may execute");
  }
  if (Result<void> settled = settle_tree(*bundle, updater.settings.install_calls); !settled) {
    return Error{settled.error()};
  }

  Result<void> swapped = fail("the update was abandoned: the application has ended");
  auto swap = [&] {
    swapped = swap_bundles(*bundle, location->bundle, updater.settings.install_calls);
  };
  if (updater.settings.unless_abandoned) {
    updater.settings.unless_abandoned(swap);
  } else {
    swap();
  }
  if (!swapped) {
    // When the running bundle could not be put back, the staging folder
    // holds its only copy: it must stay.
    if (!is_bundle(location->bundle)) staging.keep();
    return Error{swapped.error()};
  }
  // The old bundle now sits in the staging folder; the new one removes it
  // once it runs.
  staging.keep();
  return location->executable;
}

}  // namespace zarvel::update
