// The start-up clean-up of a destination folder: what killed batches and
// killed clean-ups leave goes, hidden files and private folders alike;
// nothing of a running batch, of another user, or that took a name
// meanwhile is ever touched.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_fixture.h"
#include "common/unique_fd.h"
#include "export/temporary_files.h"

namespace zarvel {
namespace {

using testing::folder_names;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The hidden entries of a folder, private folders included.
std::vector<std::string> hidden_in(const fs::path& dir) {
  std::vector<std::string> hidden;
  for (const auto& name : folder_names(dir)) {
    if (name.starts_with(".")) hidden.push_back(name);
  }
  return hidden;
}

// Holds a file or folder locked, as a running batch holds its own.
UniqueFd lock(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << path;
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << path;
  return fd;
}

TEST(CleanUp, ManyStaleFilesLeaveNoHiddenFolderBehind) {
  TempDir dir;
  for (int n = 1; n <= 5; ++n) {
    write_file(dir / (".zarvel00000" + std::to_string(n) + ".mp4.tmp.mp4"), "half");
  }
  // exFAT, FAT and NTFS give the same file under any case of its name.
  write_file(dir / ".ZARVEL000009.MP4.TMP.MP4", "half");
  remove_stale_temporaries(dir.path());
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{});
}

// Someone gives the name of a checked stale file to another file before the
// clean-up moves it, and yet another file takes the name before the first
// one is put back: neither is removed nor replaced.
TEST(CleanUp, WhatTookTheNameMeanwhileIsNeitherRemovedNorReplaced) {
  TempDir dir;
  const std::string name = ".zarvel000001.mp4.tmp.mp4";
  write_file(dir / name, "stale");
  write_file(dir / "swap", "swapped in");
  remove_stale_temporaries(
      dir.path(),
      {.before_removal = [&](const std::string&) { fs::rename(dir / "swap", dir / name); },
       .before_put_back = [&](const std::string&) { write_file(dir / name, "newest"); }});
  EXPECT_EQ(read_file(dir / name), "newest");
  // The swapped-in file waits in the clean-up's folder, whole.
  bool kept = false;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    kept = kept || (entry.is_regular_file() && read_file(entry.path()) == "swapped in");
  }
  EXPECT_TRUE(kept);
}

// A clean-up killed right after moving a stale file into its private
// folder, and a batch killed before moving a new file out of its own, leave
// the same: a private folder holding a hidden file. The next clean-up clears
// both; what a running batch holds and what is another user's stay.
TEST(CleanUp, PrivateFoldersThatKilledBatchesLeftAreCleared) {
  TempDir dir;
  const std::string file = ".zarvel000001.mp4.tmp.mp4";
  for (const std::string folder :
       {".zarvel-private-00112233445566aa", ".zarvel-private-00112233445566bb"}) {
    fs::create_directory(dir / folder);
    fs::permissions(dir / folder, fs::perms::owner_all);
    write_file(dir / folder / file, std::string(1 << 20, 'x'));
  }
  fs::create_directory(dir / ".zarvel-private-00112233445566cc");  // empty

  const std::string running_folder = ".zarvel-private-0011223344556601";
  fs::create_directory(dir / running_folder);
  write_file(dir / running_folder / file, "being moved out");
  UniqueFd running = lock(dir / running_folder);

  // A folder nobody holds, with a file a batch holds inside.
  const std::string moving_folder = ".zarvel-private-0011223344556602";
  fs::create_directory(dir / moving_folder);
  write_file(dir / moving_folder / file, "held");
  UniqueFd moving = lock(dir / moving_folder / file);

  const std::string others = ".zarvel-private-0011223344556603";
  fs::create_directory(dir / others);
  write_file(dir / others / file, "another user's");
  ASSERT_EQ(::chown((dir / others / file).c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((dir / others).c_str(), 65534, 65534), 0);

  remove_stale_temporaries(dir.path());
  EXPECT_EQ(hidden_in(dir.path()),
            (std::vector<std::string>{running_folder, moving_folder, others}));
  EXPECT_EQ(read_file(dir / running_folder / file), "being moved out");
  EXPECT_EQ(read_file(dir / moving_folder / file), "held");
  EXPECT_EQ(read_file(dir / others / file), "another user's");

  // Once their batches have gone, the next clean-up takes what is ours.
  running.reset();
  moving.reset();
  remove_stale_temporaries(dir.path());
  EXPECT_EQ(hidden_in(dir.path()), std::vector<std::string>{others});
}

}  // namespace
}  // namespace zarvel
