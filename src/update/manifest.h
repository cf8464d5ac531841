// The release manifest: the JSON document at the update endpoint that names
// the newest release, its notes and date, and where its package and the
// package's minisign signature are.
//
//   {"version": "0.3.5", "notes": "...", "pub_date": "2025-03-01T12:00:00Z",
//    "url": "https://.../zarvel.tar.gz", "signature": "<base64 of the .minisig>"}
//
// or, instead of "url" and "signature", a "platforms" table keyed by
// "<os>-<arch>" ("linux-x86_64") whose entries hold those two members.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "update/release_date.h"
#include "update/semver.h"

namespace zarvel::update {

inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

struct Release {
  SemVer version;
  std::optional<std::string> notes;     // absent or null: none
  std::optional<ReleaseDate> pub_date;  // absent, null or unreadable: none
  std::string url;                      // https:// only
  std::string signature;                // minisign signature file text
};

// The key of this build's entry in "platforms" ("linux-x86_64", "darwin-aarch64").
std::string_view this_platform();

// Reads a manifest for `platform`. Fails with an English text naming what is
// wrong ("invalid release manifest: ..."); never throws.
Result<Release> parse_manifest(std::string_view text, std::string_view platform);

}  // namespace zarvel::update
