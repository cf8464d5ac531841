// The hidden files that batches write into their destination folders while
// clips are encoded. Each is created here, inside the batch's open
// destination folder, already locked before it has a name, and given its name
// without replacing anything: the file a clip is written into is always one
// the batch made itself (a name that is already taken, by a file, a folder or
// a link planted by someone who may write into a shared folder, fails instead
// of sending the export elsewhere), and nobody can open and lock it in
// between.
//
// The registry knows every such file until it is moved to its final name or
// removed, so that the application can take them all away when it ends in
// the middle of a batch (remove_all); from then on no new one is made.
//
// Thread-safety: any thread; one mutex, held only around the file system
// calls for one file or the final sweep.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace zarvel {

// A destination folder held open for the whole batch, so that every name is
// looked up in the same folder whatever happens to its path meanwhile.
using OpenFolder = std::shared_ptr<const UniqueFd>;

// Errors are the system's text.
Result<OpenFolder> open_folder(const std::filesystem::path& dir);

// One temporary file made by the registry; the descriptor is open for
// writing. Its identity tells it apart from whatever may take its name.
struct TemporaryFile {
  OpenFolder folder;
  std::string name;
  UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
};

// How a file gets locked before it is seen under its name. Each way falls
// back on the next where the file system cannot do it.
enum class FileCreation {
  // Made without a name (O_TMPFILE) where the system and the file system can.
  kUnnamedWherePossible,
  // Made inside a folder of this process's own (mode 0700) in the
  // destination, then moved out to its name. Where folders cannot be kept
  // private (exFAT, FAT, NTFS, shares: modes come from the mount) that
  // folder is removed at once and the file is made as kNamedAtOnce.
  kPrivateFolder,
  // Made under its name at once, exclusively, then locked; should a clean-up
  // lock it in between (it then removes it), the name counts as taken.
  kNamedAtOnce,
};

class TemporaryFiles {
 public:
  explicit TemporaryFiles(FileCreation creation = FileCreation::kUnnamedWherePossible)
      : creation_(creation) {}

  // Creates `name` in `folder` (mode 0666 less the umask, plus read and
  // write for its owner, which ffmpeg needs) holding an exclusive flock on it
  // from before it has a name until the returned descriptor (and ffmpeg's
  // inherited copy) is closed, so that no batch's start-up clean-up takes it
  // for a stale file. Errors are the system's text: "File exists" when
  // anything has that name, a link included; "Operation canceled" once
  // remove_all has run.
  Result<TemporaryFile> create(const OpenFolder& folder, const std::string& name);

  // The same; returns 0 (and sets `made`) or the system's error number.
  int make(const OpenFolder& folder, const std::string& name, std::optional<TemporaryFile>& made);

  // Moves the file to `final_name` in its folder, never replacing an entry of
  // that name, and forgets it. Returns 0 or the system's error number (ENOENT
  // when its name no longer holds this file, ECANCELED after remove_all).
  int move_to_final(const TemporaryFile& file, const std::string& final_name);

  // Removes the file's name if it still holds this file, and forgets it.
  void discard(const TemporaryFile& file);

  // Throws away what was written but keeps the (now empty) file under its
  // name and locked, so that its export number stays taken until discard.
  void empty(const TemporaryFile& file);

  // Removes every file still known and refuses to create any more.
  void remove_all();

 private:
  struct Known {
    OpenFolder folder;
    std::string name;
    dev_t device;
    ino_t inode;
  };
  // REQUIRES: mutex_ held. The entry of `file`, or entries_.end().
  std::vector<Known>::iterator find(const TemporaryFile& file);

  const FileCreation creation_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<Known> entries_;
};

// ".<output_name>.tmp.mp4": hidden, so the listing skips it and the
// export numbering ignores it.
std::string temporary_name(const std::string& output_name);

// The export number of a batch's temporary file name (".zarvel" + digits +
// ".mp4.tmp.mp4", letters in either case as exFAT, FAT and NTFS read them);
// nothing for any other name or a number beyond 64 bits.
std::optional<std::uint64_t> temporary_export_number(std::string_view name);

// Points inside the clean-up where tests act as a racing program would.
struct CleanUpSeams {
  // A stale file's name, once it is locked and checked, before it is moved.
  std::function<void(const std::string& name)> before_removal;
  // A name moved into the clean-up's private folder that turned out not to
  // be the checked file, before it goes back.
  std::function<void(const std::string& name)> before_put_back;
};

// Removes what an earlier batch left in `dest_dir` (one that was killed or
// crashed): regular files of this user named like a batch's
// (".zarvel<digits>.mp4.tmp.mp4") that no running batch holds locked, and
// this user's private folders that no running batch holds (their unlocked
// files, then the folder). Only the very file that was locked and checked is
// ever removed, whatever takes its name meanwhile; nothing of another user's
// is touched.
void remove_stale_temporaries(const std::filesystem::path& dest_dir,
                              const CleanUpSeams& seams = {});

}  // namespace zarvel
