#include "export/batch_numbers.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include "common/unique_fd.h"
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

// Batches choose their numbers one at a time: each holds an exclusive flock
// on the destination folder itself while it reads the folder and makes the
// file of its last number, so the next one sees that file. A holder keeps it
// for a moment only; one that keeps it longer (or a file system without
// locks) is not waited for beyond a bound, and the batch then chooses
// without it.
class NumberChoiceLock {
 public:
  explicit NumberChoiceLock(const std::filesystem::path& dir)
      : folder_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    using namespace std::chrono_literals;
    constexpr int kAttempts = 300;
    for (int attempt = 0; folder_.valid() && attempt < kAttempts; ++attempt) {
      if (::flock(folder_.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
      std::this_thread::sleep_for(10ms);
    }
  }  // the lock ends when the descriptor is closed

 private:
  UniqueFd folder_;
};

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
  const NumberChoiceLock choosing(dir);
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::uint64_t base = first_number_past(next_export_number(dir), numbers_taken(dir));
    const auto last = clips == 0 ? std::nullopt : export_file_name(base, clips - 1);
    if (!last) return {base, std::nullopt};
    auto made = files.create(folder, temporary_name(*last));
    // Taken meanwhile: the folder now shows by what.
    if (!made) continue;
    // Where the folder could not be locked, a batch choosing at the same
    // moment may hold a number inside this range: it keeps it, and this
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
