// The export numbers of one batch's clips. A batch's names are fixed when it
// starts, long before its exports appear, so numbering only after the
// exports already in the folder would let a batch that starts meanwhile (a
// second window, another user's application in a shared folder) take the
// same numbers. A batch therefore makes the hidden file of every one of its
// numbers as it starts, never replacing anything, and holds each until its
// clip is exported or the batch ends: a name that is taken (by a running
// batch, or anything else) is stepped past, so two batches never share a
// number. Batches choose one at a time under a lock on the folder where they
// can, which only keeps their ranges apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/temporary_files.h"

namespace zarvel {

// One clip's number.
struct HeldNumber {
  std::string output_name;  // the export name; empty when no number was left
  // Its hidden file, made and held; empty when it could not be made (the
  // clip's worker then tries again, and fails with the reason).
  std::optional<TemporaryFile> file;
};

// The export number an entry of a folder takes: an export ("zarvel" n
// ".mp4", as next_export_number reads it) or a batch's hidden file.
std::optional<std::uint64_t> number_taken_by(std::string_view name);

struct NumberChoice {
  // The lowest number to give (a finished clip whose name was taken looks
  // past its own).
  std::uint64_t at_least = 1;
  // How often the folder's lock is tried, 10 ms apart, before choosing
  // without it.
  int lock_attempts = 300;
};

// Chooses the numbers of `clips` clips for `dir` (held open as `folder`,
// after its start-up clean-up), in request order, and makes their hidden
// files in `files`. Numbering continues from the exports in the folder
// (next_export_number) and steps past every number whose name is taken.
std::vector<HeldNumber> reserve_batch_numbers(const std::filesystem::path& dir,
                                              const OpenFolder& folder, TemporaryFiles& files,
                                              std::uint64_t clips, const NumberChoice& choice = {});

}  // namespace zarvel
