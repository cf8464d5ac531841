/*
 * Tests TemporaryFiles, which creates a named file inside a folder opened with open_folder and
 * returns it with a descriptor. move_to_final renames that file to its final name, and discard or
 * remove_all delete it. The tests swap or replace names behind its back and check that each call
 * touches a name only while it still holds the very file created. After remove_all, the tests
 * expect both creation and moves to be refused. The first test runs once for each FileCreation
 * method.
 */
#include "export/temporary_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "file_creations.h"
#include "support/test_support.h"

namespace zarvel {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Writes through the descriptor rather than the path, so a later read through the name shows
// whether the name and descriptor point at the same file; a short write fails the test.
void write_through(const TemporaryFile& file, const std::string& text) {
  ASSERT_EQ(::write(file.fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Sorted so that comparisons with expected vectors do not depend on the order of directory
// iteration.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The parameter is a FileCreation, so the test body runs once for each value every_file_creation
// yields, named by file_creation_name.
class NewTemporaryFile : public ::testing::TestWithParam<FileCreation> {};

TEST_P(NewTemporaryFile, IsHeldWhenItAppearsAndNeverTakesANameThatExists) {
  TempDir dir;
  auto folder = open_folder(dir.path());
  ASSERT_TRUE(folder.ok()) << folder.error();
  TemporaryFiles files(GetParam());
  const std::string name = ".zarvel000001.mp4.tmp.mp4";
  // A umask that takes the owner's own rights: ffmpeg still needs them.
  const mode_t previous = ::umask(0277);
  // Under umask 0277 a mode taken from open alone would lose owner write; the 0600 check below
  // expects create to give the owner read and write all the same.
  auto made = files.create(*folder, name);
  ::umask(previous);
  ASSERT_TRUE(made.ok()) << made.error();
  write_through(*made, "ours");

  // Whoever opens the name finds the very file written through the
  // descriptor, and cannot lock it.
  EXPECT_EQ(testing::read_file(dir / name), "ours");
  UniqueFd other(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  // A non-blocking exclusive lock must fail, so the file is expected to be already locked while
  // its TemporaryFile is alive.
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  struct stat info {};
  ASSERT_EQ(::stat((dir / name).c_str(), &info), 0);
  // Masking with 07777 also checks that the setuid, setgid and sticky bits are clear.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // A second create on a taken name must fail with the EEXIST message and add no file beside the
  // first.
  auto again = files.create(*folder, name);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "File exists");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
  EXPECT_EQ(files.move_to_final(*made, "zarvel000001.mp4"), 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"zarvel000001.mp4"});
}

INSTANTIATE_TEST_SUITE_P(TemporaryFiles, NewTemporaryFile, testing::every_file_creation(),
                         testing::file_creation_name);

TEST(TemporaryFiles, OnlyTheFileItMadeIsMovedOrRemoved) {
  TempDir dir;
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "home");
  auto folder = open_folder(dir / "out");
  ASSERT_TRUE(folder.ok()) << folder.error();
  TemporaryFiles files;
  auto made = files.create(*folder, ".a.tmp");
  ASSERT_TRUE(made.ok()) << made.error();
  write_through(*made, "ours");

  // Someone who may write into the folder swaps the name for a link.
  testing::write_file(dir / "home" / "notes.txt", "theirs");
  fs::remove(dir / "out" / ".a.tmp");
  fs::create_symlink(dir / "home" / "notes.txt", dir / "out" / ".a.tmp");

  // The name now holds a link to a file outside the folder, so the move reports ENOENT;
  // symlink_status shows that not even a dangling link was made under the final name.
  EXPECT_EQ(files.move_to_final(*made, "final.mp4"), ENOENT);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out" / "final.mp4")));
  // discard must also leave the link in place, and the link's target stays untouched.
  files.discard(*made);
  EXPECT_TRUE(fs::is_symlink(dir / "out" / ".a.tmp"));
  EXPECT_EQ(testing::read_file(dir / "home" / "notes.txt"), "theirs");
}

TEST(TemporaryFiles, RemoveAllTakesEveryFileStillKnownAndRefusesNewOnes) {
  TempDir dir;
  fs::create_directories(dir / "one");
  fs::create_directories(dir / "two");
  auto one = open_folder(dir / "one");
  auto two = open_folder(dir / "two");
  ASSERT_TRUE(one.ok() && two.ok());
  TemporaryFiles files;
  auto first = files.create(*one, ".1.tmp");
  auto second = files.create(*two, ".2.tmp");
  auto finished = files.create(*two, ".3.tmp");
  auto replaced = files.create(*two, ".4.tmp");
  ASSERT_TRUE(first.ok() && second.ok() && finished.ok() && replaced.ok());
  write_through(*finished, "done");
  // This file is moved to its final name before remove_all, so the checks below also show that
  // final names are left alone.
  ASSERT_EQ(files.move_to_final(*finished, "3.mp4"), 0);
  // A name that no longer holds the file made for it is not ours to remove.
  fs::remove(dir / "two" / ".4.tmp");
  testing::write_file(dir / "two" / ".4.tmp", "someone else's");

  // A single call covers files made in both folders, since one TemporaryFiles object made them
  // all.
  files.remove_all();
  EXPECT_FALSE(fs::exists(dir / "one" / ".1.tmp"));
  EXPECT_FALSE(fs::exists(dir / "two" / ".2.tmp"));
  EXPECT_EQ(testing::read_file(dir / "two" / "3.mp4"), "done");
  EXPECT_EQ(testing::read_file(dir / "two" / ".4.tmp"), "someone else's");

  // Once remove_all has run, create fails with ECANCELED, whose message is checked here, and
  // creates nothing on disk.
  auto late = files.create(*one, ".5.tmp");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "Operation canceled");
  EXPECT_FALSE(fs::exists(dir / "one" / ".5.tmp"));
  // What a worker does with a file it still holds changes nothing now.
  EXPECT_EQ(files.move_to_final(*first, "1.mp4"), ECANCELED);
  EXPECT_FALSE(fs::exists(dir / "one" / "1.mp4"));
}

}  // namespace
}  // namespace zarvel
