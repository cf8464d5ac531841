// Releases made the way the release process makes them: a bundle folder, its
// gzip tar, a real minisign signature with a key made at test time, and the
// manifest that names them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarvel::testing {

// A minisign key pair without a password, made with `minisign -G`.
struct SigningKey {
  std::filesystem::path public_file, secret_file;
  std::string public_text() const;  // the two-line public key file
};
SigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name);

// A bundle folder `<dir>/<name>` whose bin/zarvel prints `version`.
std::filesystem::path make_bundle(const std::filesystem::path& dir, const std::string& version,
                                  const std::string& name = "Zarvel");

// gzip tar of the folder (one top folder).
void pack(const std::filesystem::path& bundle, const std::filesystem::path& out);

// The .minisig text of `file` (prehashed, or legacy with `legacy`).
std::string sign(const SigningKey& key, const std::filesystem::path& file, bool legacy = false,
                 const std::string& trusted_comment = "zarvel test release");

// The trusted comment the release script signs with: "zarvel <version> <platform>",
// this build's platform unless another is named.
std::string release_comment(const std::string& version, const std::string& platform = "");

// An archive entry for hand-made (hostile) packages.
struct RawEntry {
  std::string path;
  char type = 'f';  // f file, d folder, l symbolic link, h hard link, c character device, p FIFO
  std::string content_or_target;
  unsigned mode = 0755;
};
void write_raw_archive(const std::filesystem::path& out, const std::vector<RawEntry>& entries);

std::string base64(const std::string& bytes);

struct ManifestSpec {
  std::string version;
  std::string url;
  std::string signature;  // .minisig text; written as base64
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  bool in_platforms = false;
};
std::string manifest_json(const ManifestSpec& spec);

}  // namespace zarvel::testing
