// Semantic versions (major.minor.patch[-pre-release][+build]) as the updater
// compares them: a pre-release orders below its release, build metadata is
// kept for the text form but never ordered.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvel::update {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, in order
  std::string build;                     // after "+", empty when none
};

// Reads strict semantic-version text; nothing when it is not one (leading
// zeros, empty identifiers, numbers beyond 64 bits, stray characters).
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence order; build metadata is ignored.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+build.5".
std::string semver_text(const SemVer& version);

}  // namespace zarvel::update
