// The export numbers of one batch's clips. A batch's names are fixed when it
// starts, long before its exports appear, so numbering only after the
// exports already in the folder would let a batch that starts meanwhile (a
// second window, another user's application in a shared folder) take the
// same numbers. A batch therefore numbers past the hidden files of batches
// still writing there too, and makes the hidden file of its own last number
// at once, so that every later batch numbers past its whole range. Batches
// choose one at a time, under a lock on the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "export/temporary_files.h"

namespace zarvel {

struct BatchNumbers {
  // The first clip's number: kExportNumbersExhausted when none is left.
  std::uint64_t base = 0;
  // The hidden file of the last clip, already made and held; empty when it
  // could not be made (that clip's worker then tries as every other does).
  std::optional<TemporaryFile> last_file;
};

// The export number an entry of a folder takes: an export ("zarvel" n
// ".mp4", as next_export_number reads it) or a batch's hidden file.
std::optional<std::uint64_t> number_taken_by(std::string_view name);

// `base` (from next_export_number) moved past every number in `taken`.
std::uint64_t first_number_past(std::uint64_t base, const std::vector<std::uint64_t>& taken);

// Chooses the numbers of `clips` clips for `dir` (held open as `folder`,
// after its start-up clean-up) and makes the last clip's hidden file in
// `files`. When another batch takes a name of this range meanwhile, the
// numbers are chosen again past it, a few times at most.
BatchNumbers reserve_batch_numbers(const std::filesystem::path& dir, const OpenFolder& folder,
                                   TemporaryFiles& files, std::uint64_t clips);

}  // namespace zarvel
