#include "export/batch_numbers.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "media/listing.h"

namespace zarvel {
namespace {

// Every number the folder's entries take; nothing when it cannot be read.
std::vector<std::uint64_t> numbers_taken(const std::filesystem::path& dir) {
  std::vector<std::uint64_t> taken;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(dir, error), end; !error && entry != end;
       entry.increment(error)) {
    if (auto number = number_taken_by(entry->path().filename().native())) {
      taken.push_back(*number);
    }
  }
  return taken;
}

}  // namespace

std::optional<std::uint64_t> number_taken_by(std::string_view name) {
  if (auto number = export_number(name)) return number;
  return temporary_export_number(name);
}

std::uint64_t first_number_past(std::uint64_t base, const std::vector<std::uint64_t>& taken) {
  for (std::uint64_t number : taken) {
    if (base == kExportNumbersExhausted) break;
    if (number >= base) {
      base = number == std::numeric_limits<std::uint64_t>::max() ? kExportNumbersExhausted
                                                                 : number + 1;
    }
  }
  return base;
}

BatchNumbers reserve_batch_numbers(const std::filesystem::path& dir, const OpenFolder& folder,
                                   TemporaryFiles& files, std::uint64_t clips) {
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::uint64_t base = first_number_past(next_export_number(dir), numbers_taken(dir));
    const auto last = clips == 0 ? std::nullopt : export_file_name(base, clips - 1);
    if (!last) return {base, std::nullopt};
    auto made = files.create(folder, temporary_name(*last));
    // Taken meanwhile: the folder now shows by what.
    if (!made) continue;
    // A batch that chose the same first number at the same moment but has
    // fewer clips holds a number inside this range: it keeps it, and this
    // batch chooses again past it.
    const auto taken = numbers_taken(dir);
    const auto in_range = std::count_if(taken.begin(), taken.end(), [&](std::uint64_t number) {
      return number >= base && number - base < clips;
    });
    if (in_range == 1) return {base, std::move(*made)};
    files.discard(*made);
  }
  return {first_number_past(next_export_number(dir), numbers_taken(dir)), std::nullopt};
}

}  // namespace zarvel
