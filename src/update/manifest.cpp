/*
 * Reads the release manifest strictly: it must be a JSON object whose fields have the expected
 * types, with no field named twice. The version is parsed as a semantic version after an optional
 * v, and notes and date are optional. The package address and signature come from this platform's
 * entry when a platforms table is present, and from the top level otherwise.
 */
#include "update/manifest.h"

#include <set>

#include "common/json.h"
#include "common/text.h"
#include "update/minisign.h"

namespace zarvel::update {
namespace {

Error invalid(std::string_view what) {
  return fail("invalid release manifest: " + std::string(what));
}

// Members of an object by name; a name given twice is refused, so that a
// manifest cannot say two things at once.
Result<const Json*> member(const Json& object, std::string_view name) {
  const Json* found = nullptr;
  // Walks every member instead of stopping at the first match, so a name met twice in the
  // iteration is refused; an absent name gives null.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() != name) continue;
    if (found != nullptr) return invalid("duplicate field `" + std::string(name) + "`");
    found = &it.value();
  }
  return found;
}

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view name) {
  auto value = member(object, name);
  if (!value) return Error{value.error()};
  // An absent field and an explicit null both read as no value.
  if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>();
  if (!(*value)->is_string()) {
    return invalid("field `" + std::string(name) + "` is " + describe_unexpected(**value) +
                   ", expected a string");
  }
  return std::optional<std::string>((*value)->get<std::string>());
}

Result<std::string> required_string(const Json& object, std::string_view name) {
  auto value = optional_string(object, name);
  if (!value) return Error{value.error()};
  // A present but empty string still counts as given.
  if (!*value) return invalid("missing field `" + std::string(name) + "`");
  return std::move(**value);
}

// The package address and signature, from `object` (the top level or a
// platform entry).
Result<void> read_package(const Json& object, Release& release) {
  auto url = required_string(object, "url");
  if (!url) return Error{url.error()};
  auto signature = required_string(object, "signature");
  if (!signature) return Error{signature.error()};
  if (ascii_lower(std::string_view(*url).substr(0, 8)) != "https://") {
    return invalid("the package address is not HTTPS: " + *url);
  }
  // The signature is kept as minisign's text, whether the manifest gave that text or its base64.
  auto text = signature_file_text(*signature);
  if (!text) return invalid(text.error());
  release.url = std::move(*url);
  release.signature = std::move(*text);
  return {};
}

}  // namespace

std::string_view this_platform() {
#if defined(__APPLE__)
  constexpr std::string_view os = "darwin";
#else
  constexpr std::string_view os = "linux";
#endif
#if defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#elif defined(__i386__)
  constexpr std::string_view arch = "i686";
#else
  constexpr std::string_view arch = "unknown";
#endif
  // Built once, on the first call; the static string keeps the returned view valid.
  static const std::string key = std::string(os) + "-" + std::string(arch);
  return key;
}

Result<Release> parse_manifest(std::string_view text, std::string_view platform) {
  // Checked before parsing, so an oversized text is never parsed.
  if (text.size() > kMaxManifestBytes) return invalid("larger than 1 MiB");
  auto document = parse_json(text);
  if (!document) return invalid(document.error());
  if (!document->is_object()) return invalid("expected a JSON object");

  Release release;
  auto version = required_string(*document, "version");
  if (!version) return Error{version.error()};
  std::string_view version_text = *version;
  // A leading v or V is dropped, so "v0.3.5" parses as 0.3.5, while the error still quotes the
  // text as given.
  if (!version_text.empty() && (version_text[0] == 'v' || version_text[0] == 'V')) {
    version_text.remove_prefix(1);
  }
  auto parsed = parse_semver(version_text);
  if (!parsed) return invalid("`version` is not a semantic version: " + *version);
  release.version = std::move(*parsed);

  auto notes = optional_string(*document, "notes");
  if (!notes) return Error{notes.error()};
  release.notes = std::move(*notes);

  // A date that does not read is left out rather than blocking the update.
  auto date = optional_string(*document, "pub_date");
  if (!date) return Error{date.error()};
  if (*date) release.pub_date = parse_rfc3339(**date);

  auto platforms = member(*document, "platforms");
  if (!platforms) return Error{platforms.error()};
  // With a platforms table, only this platform's entry counts, and top-level url and signature are
  // ignored. A platform missing from the table is an error, not a fallback.
  if (*platforms != nullptr && !(*platforms)->is_null()) {
    if (!(*platforms)->is_object()) return invalid("`platforms` is not an object");
    auto entry = member(**platforms, platform);
    if (!entry) return Error{entry.error()};
    if (*entry == nullptr) {
      return invalid("the platform `" + std::string(platform) + "` is not in `platforms`");
    }
    if (!(*entry)->is_object()) {
      return invalid("the entry of `" + std::string(platform) + "` is not an object");
    }
    if (auto read = read_package(**entry, release); !read) return Error{read.error()};
    return release;
  }
  if (auto read = read_package(*document, release); !read) return Error{read.error()};
  return release;
}

}  // namespace zarvel::update
