/*
 * Lists a folder's video files with POSIX opendir, readdir and stat, then sorts them by
 * lower-cased name. It also reads and writes export numbers in names of the form zarvel n .mp4.
 * for_each_entry serves both the listing and the numbering, export_number reads numbers back
 * through parse_unsigned_decimal, and export_file_name writes names with the same prefix and
 * suffix.
 */
#include "media/listing.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "common/text.h"

namespace zarvel {
namespace {

// Extensions are compared after lower-casing, so every entry here must stay lower-case.
constexpr std::array<std::string_view, 8> kVideoExtensions = {"mp4", "mov", "m4v",  "mkv",
                                                              "avi", "mts", "webm", "m2ts"};

struct DirCloser {
  // Wrapping the DIR in DirHandle closes the folder on every way out of for_each_entry.
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Calls `visit` with every name the folder lists except "." and "..".
// False when the folder cannot be opened (errno tells why).
template <class Visit>
bool for_each_entry(const std::filesystem::path& dir, Visit visit) {
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) return false;
  while (const dirent* entry = ::readdir(handle.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    visit(name);
  }
  return true;
}

bool is_regular_following_links(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows symlinks, so a link to a file counts as a regular file and a broken link is
  // skipped.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool has_video_extension(std::string_view name) {
  auto extension = name_extension(name);
  if (!extension || extension->empty() || !is_valid_utf8(*extension)) return false;
  std::string lower = ascii_lower(*extension);
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), lower) !=
         kVideoExtensions.end();
}

struct Listed {
  std::string key;
  std::filesystem::path path;
};

}  // namespace

Result<std::vector<std::filesystem::path>> list_videos_in_dir(const std::filesystem::path& dir) {
  std::vector<Listed> kept;
  bool opened = for_each_entry(dir, [&](std::string_view name) {
    std::filesystem::path path = dir / std::string(name);
    if (!is_regular_following_links(path)) return;
    bool utf8 = is_valid_utf8(name);
    // Only UTF-8 names are tested for a leading dot.
    if (utf8 && name.starts_with('.')) return;
    if (!has_video_extension(name)) return;
    // A non-UTF-8 name gets an empty key and sorts first. The stable sort keeps readdir order
    // among equal keys.
    kept.push_back({utf8 ? ascii_lower(name) : std::string(), std::move(path)});
  });
  // errno is read right after for_each_entry reports failure, before any other call can change it.
  if (!opened) return fail("Não foi possível abrir a pasta: " + system_error_text(errno));

  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned: exactly the byte order wanted here.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Listed& a, const Listed& b) { return a.key < b.key; });
  std::vector<std::filesystem::path> paths;
  paths.reserve(kept.size());
  for (Listed& item : kept) paths.push_back(std::move(item.path));
  return paths;
}

std::optional<std::string_view> name_extension(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  // A dot at position 0 means a name such as ".mp4" has no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The check refuses before the multiplication overflows. With a value of 1844674407370955161,
    // a digit of 5 still fits and reaches 2^64-1, while a digit of 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> export_number(std::string_view name) {
  constexpr std::string_view kPrefix = "zarvel";
  constexpr std::string_view kSuffix = ".mp4";
  if (!is_valid_utf8(name)) return std::nullopt;
  std::string lower = ascii_lower(name);
  // The minimum length needs at least one character between prefix and suffix, so "zarvel.mp4" is
  // refused.
  if (lower.size() < kPrefix.size() + 1 + kSuffix.size() || !lower.starts_with(kPrefix) ||
      !lower.ends_with(kSuffix)) {
    return std::nullopt;
  }
  // The middle part is parsed as the number; for example, "Zarvel+007.MP4" gives 7.
  return parse_unsigned_decimal(std::string_view(lower).substr(
      kPrefix.size(), lower.size() - kPrefix.size() - kSuffix.size()));
}

std::uint64_t next_export_number(const std::filesystem::path& dir) {
  std::uint64_t largest = 0;
  bool opened = for_each_entry(dir, [&](std::string_view name) {
    if (auto number = export_number(name)) largest = std::max(largest, *number);
  });
  // An unreadable folder restarts numbering at 1.
  if (!opened) return 1;
  if (largest == std::numeric_limits<std::uint64_t>::max()) return kExportNumbersExhausted;
  return largest + 1;
}

std::string export_file_name(std::uint64_t number) {
  return "zarvel" + zero_pad(number, 6) + ".mp4";
}

std::optional<std::string> export_file_name(std::uint64_t base, std::uint64_t index) {
  if (base == kExportNumbersExhausted) return std::nullopt;
  // This refuses when base + index would wrap past 2^64-1.
  if (index > std::numeric_limits<std::uint64_t>::max() - base) return std::nullopt;
  return export_file_name(base + index);
}

}  // namespace zarvel
