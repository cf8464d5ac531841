/*
 * Parses strict semantic-version text by peeling off the build metadata after the first "+", then
 * the pre-release after the first "-" of what remains, and then requiring exactly three numeric
 * core parts. compare orders two parsed values by precedence, and semver_text writes one back as
 * text.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>

namespace zarvel::update {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> number(std::string_view text) {
  // Leading zeros are refused. from_chars reports out of range for values beyond 64 bits, which
  // fails as well.
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = text.find(separator, start);
    // Empty parts are kept, so "1..2" or a trailing dot yields an empty identifier that the
    // callers refuse.
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_number = is_digits(a), b_number = is_digits(b);
  if (a_number && b_number) {
    // Numeric identifiers have no leading zeros: the longer is the larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // Digit strings of equal length compare the same way as their numbers.
    return a.compare(b) <=> 0;
  }
  // A numeric identifier orders below an alphanumeric one, as in "1" < "alpha".
  if (a_number != b_number)
    return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (std::string_view part : split(build, '.')) {
      if (!is_identifier(part)) return std::nullopt;
    }
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  // The build is cut off first, so a "-" inside build metadata is never taken as the start of the
  // pre-release. Later dashes stay inside the pre-release identifiers.
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view part : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(part)) return std::nullopt;
      if (is_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
      version.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release orders above every pre-release of it.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // The empty flags compare as bools, with true above false. For 1.0.0 against 1.0.0-rc this
    // compares true with false and answers greater.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // With an equal common prefix the longer list wins, so rc orders below rc.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

std::string semver_text(const SemVer& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  for (size_t i = 0; i < version.pre_release.size(); ++i) {
    // Identifiers and build are kept as written, so a parsed value prints back as its input text.
    text += (i == 0 ? "-" : ".") + version.pre_release[i];
  }
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

}  // namespace zarvel::update
