/*
 * Tests how a folder's video files are listed and how export files are numbered.
 * list_videos_in_dir keeps regular files, and links to them, that have a video extension and a
 * name that is not hidden. It sorts them by lower-cased bytes, with a stable order for equal keys.
 * next_export_number reads the largest number among names of the form zarvel<digits>.mp4 and adds
 * one. export_file_name turns a number, plus an optional offset within a batch, back into such a
 * name, and refuses offsets that would pass the largest 64-bit value. parse_unsigned_decimal
 * accepts one optional plus sign followed by digits.
 */
#include "media/listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "support/test_support.h"

namespace zarvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Returns only the file names, and checks along the way that each path is the folder joined with
// its name. If listing fails, the failed expectation is recorded and an empty list is returned.
std::vector<std::string> listed_names(const fs::path& dir) {
  auto listed = list_videos_in_dir(dir);
  EXPECT_TRUE(listed.ok()) << (listed.ok() ? "" : listed.error());
  std::vector<std::string> names;
  if (!listed.ok()) return names;
  for (const fs::path& path : *listed) {
    EXPECT_EQ(path.parent_path(), dir) << "paths are the folder joined with the name";
    names.push_back(path.filename().string());
  }
  return names;
}

TEST(ListVideosInDir, KeepsRegularVideoFilesAndLinksToThemInNameOrder) {
  TempDir dir;
  for (const char* name : {"B.MOV", "a.mp4", ".hidden.mp4", "notes.txt"})
    write_file(dir / name, "x");
  // A folder named like a video, a link to that folder and a broken link are all dropped, while a
  // link to a regular file is kept.
  fs::create_directory(dir / "sub.mp4");
  fs::create_symlink(dir / "a.mp4", dir / "link.mkv");
  fs::create_symlink(dir / "sub.mp4", dir / "dirlink.mp4");
  fs::create_symlink(dir / "missing.mp4", dir / "broken.mp4");

  // "a.mp4" comes before "B.MOV" because names are compared lower-cased.
  EXPECT_EQ(listed_names(dir.path()), (std::vector<std::string>{"a.mp4", "B.MOV", "link.mkv"}));
  auto listed = list_videos_in_dir(dir.path());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)[2], dir / "link.mkv") << "links are not resolved";
}

TEST(ListVideosInDir, SortsByLowerCasedBytesWithoutNaturalOrder) {
  TempDir dir;
  for (const char* name : {"clip2.mp4", "clip10.mp4", "ab.mp4", "a_b.mp4", "Zed.webm", "y.M2TS"}) {
    write_file(dir / name, "x");
  }
  // The order is plain bytes: '_' (0x5F) sorts before 'b' (0x62), and "clip10" sorts before
  // "clip2" because '1' is below '2'.
  EXPECT_EQ(listed_names(dir.path()),
            (std::vector<std::string>{"a_b.mp4", "ab.mp4", "clip10.mp4", "clip2.mp4", "y.M2TS",
                                      "Zed.webm"}));
}

TEST(ListVideosInDir, NamesThatDifferOnlyInCaseKeepTheSystemsOrder) {
  TempDir dir;
  write_file(dir / "Video.mp4", "x");
  write_file(dir / "video.MP4", "x");
  write_file(dir / "VIDEO.mov", "x");
  std::vector<std::string> system_order;
  // The expected order is built from directory_iterator, because names whose lower-cased forms tie
  // keep whatever order the system listed them in.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name != "VIDEO.mov") system_order.push_back(name);
  }
  system_order.insert(system_order.begin(), "VIDEO.mov");  // "video.mov" sorts before "video.mp4"
  EXPECT_EQ(listed_names(dir.path()), system_order);
}

TEST(ListVideosInDir, NameThatIsNotUtf8SortsFirstAndIsNotTreatedAsHidden) {
  TempDir dir;
  write_file(dir / "a.mp4", "x");
  write_file(dir / "\xff\xfe.mp4", "x");
  write_file(dir / ".\xff.mov", "x");  // starts with "." but is not UTF-8: kept
  // Names that are not UTF-8 have no sort key, so they come before every name that has one.
  auto names = listed_names(dir.path());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[2], "a.mp4");
  // The two keyless names keep the system's listing order between them.
  EXPECT_TRUE((names[0] == "\xff\xfe.mp4" && names[1] == ".\xff.mov") ||
              (names[1] == "\xff\xfe.mp4" && names[0] == ".\xff.mov"));
}

TEST(ListVideosInDir, DropsNamesWithoutAUsableVideoExtension) {
  TempDir dir;
  // Only x.MKV remains: the extension test ignores case, while mpg, 3gp and extensions that are
  // not ASCII are not accepted.
  for (const char* name : {".mp4", "video.", "video.mp4.part", "noext", "clip.mpg", "clip.3gp",
                           "clip.m\xc3\xa9v", "clip.\xff", "x.MKV", "..avi"}) {
    write_file(dir / name, "x");
  }
  // "..avi" is hidden; ".mp4" is hidden (and has no extension).
  EXPECT_EQ(listed_names(dir.path()), (std::vector<std::string>{"x.MKV"}));
}

TEST(ListVideosInDir, EmptyFolderIsNoErrorAndMissingFolderNamesTheSystemError) {
  TempDir dir;
  EXPECT_TRUE(listed_names(dir.path()).empty());

  auto missing = list_videos_in_dir(dir / "nope");
  ASSERT_FALSE(missing.ok());
  // The message is a fixed text followed by the system's error description.
  EXPECT_EQ(missing.error(), "Não foi possível abrir a pasta: No such file or directory");

  write_file(dir / "file.mp4", "x");
  auto not_a_folder = list_videos_in_dir(dir / "file.mp4");
  ASSERT_FALSE(not_a_folder.ok());
  EXPECT_EQ(not_a_folder.error(), "Não foi possível abrir a pasta: Not a directory");
}

struct NumberingCase {
  std::vector<std::string> names;
  std::uint64_t expected;
};

TEST(NextExportNumber, ReadsTheLargestExportNumberOfTheFolder) {
  const std::string kMax = "18446744073709551615";
  // The prefix ignores case and accepts one plus sign, and the extension must be exactly .mp4. A
  // number of 0, or one too large for 64 bits, adds nothing, so the answer stays 1 or comes from
  // the other names. A name starting with a dot is ignored. If the largest value itself is
  // present, the result is kExportNumbersExhausted.
  const std::vector<NumberingCase> cases = {
      {{}, 1},
      {{"zarvel.mp4"}, 1},
      {{"ZARVEL000007.MP4"}, 8},
      {{"zarvel+7.mp4"}, 8},
      {{"zarvel-7.mp4", "zarvel 7.mp4", "zarvel7 .mp4", "zarvel7.mov", "zarvel7.mp4.tmp"}, 1},
      {{"zarvel+.mp4", "zarvel++7.mp4", "zarvel0x7.mp4", "xzarvel9.mp4",
        "zarvel\xff"
        "9.mp4"},
       1},
      {{"zarvel000000.mp4"}, 1},
      {{"zarvel" + std::string(20, '9') + ".mp4"}, 1},
      {{"zarvel000003.mp4", "zarvel000010.mp4"}, 11},
      {{".zarvel000009.mp4.tmp.mp4", "zarvel000002.mp4"}, 3},
      {{"zarvel1234567.mp4", "zarvel000005.mp4"}, 1234568},
      {{"zarvel18446744073709551614.mp4"}, std::numeric_limits<std::uint64_t>::max()},
      {{"zarvel18446744073709551616.mp4", "zarvel4.mp4"}, 5},
      {{"zarvel" + kMax + ".mp4", "zarvel4.mp4"}, kExportNumbersExhausted},
  };
  for (const NumberingCase& c : cases) {
    TempDir dir;
    for (const std::string& name : c.names) write_file(dir / name, "");
    EXPECT_EQ(next_export_number(dir.path()), c.expected)
        << "first name: " << (c.names.empty() ? "" : c.names[0]);
  }
}

TEST(NextExportNumber, CountsFoldersAndLinksAndGivesOneForAnUnreadableFolder) {
  TempDir dir;
  fs::create_directory(dir / "zarvel40.mp4");
  fs::create_symlink(dir / "nowhere", dir / "zarvel41.mp4");
  // Any entry counts by its name alone, whatever its type, so a folder and a broken link give 41 +
  // 1 = 42. A folder that cannot be read gives 1.
  EXPECT_EQ(next_export_number(dir.path()), 42u);
  EXPECT_EQ(next_export_number(dir / "missing"), 1u);
}

TEST(ExportFileName, PadsToSixDigitsAndReadsBackAsTheSameNumber) {
  EXPECT_EQ(export_file_name(1), "zarvel000001.mp4");
  EXPECT_EQ(export_file_name(999999), "zarvel999999.mp4");
  EXPECT_EQ(export_file_name(1234567), "zarvel1234567.mp4");
  EXPECT_EQ(export_file_name(std::numeric_limits<std::uint64_t>::max()),
            "zarvel18446744073709551615.mp4");

  // Each name written with export_file_name must read back as the same number, up to the largest
  // value minus one.
  for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{41}, std::uint64_t{1000000},
                          std::numeric_limits<std::uint64_t>::max() - 1}) {
    TempDir dir;
    write_file(dir / export_file_name(n), "");
    EXPECT_EQ(next_export_number(dir.path()), n + 1);
  }
}

TEST(ExportFileName, BatchNamesNeverWrapPastTheLargestNumber) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(export_file_name(11, 0), "zarvel000011.mp4");
  EXPECT_EQ(export_file_name(11, 3), "zarvel000014.mp4");
  // kMax − 1 plus 1 still fits, but plus 2 would wrap, so no name is given.
  EXPECT_EQ(export_file_name(kMax - 1, 1), "zarvel18446744073709551615.mp4");
  EXPECT_EQ(export_file_name(kMax - 1, 2), std::nullopt);
  EXPECT_EQ(export_file_name(kMax, 1), std::nullopt);
  EXPECT_EQ(export_file_name(kExportNumbersExhausted, 0), std::nullopt);

  // A folder already at the largest number: the batch gets no name at all,
  // rather than one that may already be taken.
  TempDir dir;
  write_file(dir / export_file_name(kMax), "");
  write_file(dir / export_file_name(1), "");
  // The folder holds the largest number, so next_export_number gives the exhausted value and
  // export_file_name refuses it.
  EXPECT_EQ(export_file_name(next_export_number(dir.path()), 0), std::nullopt);
}

TEST(ParseUnsignedDecimal, AcceptsOnlyPlusAndDigitsWithinSixtyFourBits) {
  EXPECT_EQ(parse_unsigned_decimal("0"), 0u);
  EXPECT_EQ(parse_unsigned_decimal("+007"), 7u);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"),
            std::numeric_limits<std::uint64_t>::max());
  // Signs other than one leading plus, blanks, letters, values beyond 64 bits and non-ASCII bytes
  // are all rejected.
  for (const char* bad : {"", "+", "++1", "-1", " 1", "1 ", "1a", "18446744073709551616",
                          "99999999999999999999", "\xd9\xa1"}) {
    EXPECT_EQ(parse_unsigned_decimal(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zarvel
