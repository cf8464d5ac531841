#include "export/batch_numbers.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include "common/unique_fd.h"
#include "media/listing.h"

namespace zarvel {
namespace {

// Every number the folder's entries take; nothing when it cannot be read.
std::set<std::uint64_t> numbers_taken(const std::filesystem::path& dir) {
  std::set<std::uint64_t> taken;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(dir, error), end; !error && entry != end;
       entry.increment(error)) {
    if (auto number = number_taken_by(entry->path().filename().native())) taken.insert(*number);
  }
  return taken;
}

// Batches choose their numbers one at a time: each holds an exclusive flock
// on the destination folder itself while it reads the folder and makes its
// files, so the next one sees them all and numbers past them at once. A
// holder keeps it for a moment only; one that keeps it longer (anyone who may
// read the folder can) or a file system without locks is not waited for
// beyond a bound: the batch then chooses without it, and steps past the
// numbers it finds taken as it makes its files.
class NumberChoiceLock {
 public:
  NumberChoiceLock(const std::filesystem::path& dir, int attempts)
      : folder_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    using namespace std::chrono_literals;
    for (int attempt = 0; folder_.valid() && attempt < attempts; ++attempt) {
      if (::flock(folder_.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
      std::this_thread::sleep_for(10ms);
    }
  }  // the lock ends when the descriptor is closed

 private:
  UniqueFd folder_;
};

// The numbers from `next` on, skipping those taken; nothing once past the
// last 64-bit number.
class NumberSequence {
 public:
  NumberSequence(std::uint64_t next, std::set<std::uint64_t> taken)
      : next_(next), taken_(std::move(taken)) {}

  std::optional<std::uint64_t> take() {
    while (left_ && taken_.contains(next_)) advance();
    if (!left_) return std::nullopt;
    const std::uint64_t number = next_;
    advance();
    return number;
  }

 private:
  void advance() {
    if (next_ == std::numeric_limits<std::uint64_t>::max()) {
      left_ = false;
    } else {
      ++next_;
    }
  }

  std::uint64_t next_;
  std::set<std::uint64_t> taken_;
  bool left_ = true;
};

}  // namespace

std::optional<std::uint64_t> number_taken_by(std::string_view name) {
  if (auto number = export_number(name)) return number;
  return temporary_export_number(name);
}

std::vector<HeldNumber> reserve_batch_numbers(const std::filesystem::path& dir,
                                              const OpenFolder& folder, TemporaryFiles& files,
                                              std::uint64_t clips, const NumberChoice& choice) {
  std::vector<HeldNumber> numbers(clips);
  if (clips == 0) return numbers;
  const NumberChoiceLock choosing(dir, choice.lock_attempts);
  const std::uint64_t first = next_export_number(dir);
  if (first == kExportNumbersExhausted) return numbers;
  NumberSequence sequence(std::max(first, choice.at_least), numbers_taken(dir));
  // Names the folder did not show but that are taken when made (a batch
  // choosing at the same moment) are stepped past one by one; only someone
  // making names as fast as we step could keep that up, and is not followed
  // for ever.
  constexpr int kTakenInARow = 10000;
  bool holding = true;
  for (HeldNumber& number : numbers) {
    for (int taken = 0;; ++taken) {
      const std::optional<std::uint64_t> candidate = sequence.take();
      if (!candidate) return numbers;  // no number left for this clip or the later ones
      number.output_name = export_file_name(*candidate);
      if (!holding || taken == kTakenInARow) break;
      const int error = files.make(folder, temporary_name(number.output_name), number.file);
      if (error == EEXIST) continue;
      // Another failure (no room, no right to write) would come again for
      // every number: the workers meet it and report it.
      if (error != 0) holding = false;
      break;
    }
  }
  return numbers;
}

}  // namespace zarvel
