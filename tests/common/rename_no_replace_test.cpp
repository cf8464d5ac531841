#include "common/rename_no_replace.h"

#include <errno.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zarvel {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

using Rename = int (*)(int, const char*, int, const char*);

// Both the way the system offers and the last way, for file systems that
// have neither a no-replace rename nor hard links, which needs an empty
// file of its own under the name before it renames.
class RenameNoReplaceTest : public ::testing::TestWithParam<Rename> {};

TEST_P(RenameNoReplaceTest, MovesToAFreeNameAndNeverReplacesATakenOne) {
  TempDir dir;
  write_file(dir / "a", "ours");
  write_file(dir / "taken", "theirs");
  fs::create_directory(dir / "folder");
  const Rename rename = GetParam();

  EXPECT_EQ(rename(AT_FDCWD, (dir / "a").c_str(), AT_FDCWD, (dir / "taken").c_str()), EEXIST);
  EXPECT_EQ(rename(AT_FDCWD, (dir / "a").c_str(), AT_FDCWD, (dir / "folder").c_str()), EEXIST);
  EXPECT_EQ(read_file(dir / "taken"), "theirs");
  EXPECT_EQ(read_file(dir / "a"), "ours");

  ASSERT_EQ(rename(AT_FDCWD, (dir / "a").c_str(), AT_FDCWD, (dir / "b").c_str()), 0);
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(read_file(dir / "b"), "ours");

  // A source that is gone leaves no empty file behind under the name.
  EXPECT_EQ(rename(AT_FDCWD, (dir / "a").c_str(), AT_FDCWD, (dir / "c").c_str()), ENOENT);
  EXPECT_FALSE(fs::exists(dir / "c"));
}

std::string way_name(const ::testing::TestParamInfo<Rename>& info) {
  constexpr const char* kNames[] = {"AsTheSystemOffers", "WithoutHardLinks", "ThroughAPlaceholder"};
  return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(Renames, RenameNoReplaceTest,
                         ::testing::Values(&rename_no_replace_at, &move_open_file_no_replace_at,
                                           &rename_through_placeholder),
                         way_name);

}  // namespace
}  // namespace zarvel
