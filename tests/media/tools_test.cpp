#include "media/tools.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zarvel {
namespace {

using testing::TempDir;
using testing::write_file;

// An application laid out like a bundle: <root>/App/Contents/MacOS/zarvel.
class FindBinary : public ::testing::Test {
 protected:
  TempDir root;
  std::filesystem::path exe_dir = root / "App/Contents/MacOS";
  std::filesystem::path exe = exe_dir / "zarvel";
  std::filesystem::path contents = root / "App/Contents";
  std::filesystem::path no_prefix = root / "nowhere/";

  void SetUp() override { std::filesystem::create_directories(exe_dir); }

  static void place(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    write_file(file, "#!/bin/sh\n");
  }

  std::string find(std::string_view name, const std::optional<std::filesystem::path>& from) {
    std::string prefix = no_prefix.string() + "/";
    return find_binary_from(name, from, {prefix});
  }
};

TEST_F(FindBinary, BesideTheExecutableInTheFixedFolderOrder) {
  const std::filesystem::path order[] = {
      exe_dir / "ffprobe",
      exe_dir / "ffmpeg/ffprobe",
      exe_dir / "resources/ffmpeg/ffprobe",
      exe_dir / "resources/ffprobe",
      contents / "Resources/ffmpeg/ffprobe",
      contents / "Resources/ffprobe",
  };
  for (const auto& file : order) place(file);
  // Remove the winner each time: the next folder in the order must win.
  for (const auto& file : order) {
    EXPECT_EQ(find("ffprobe", exe), file.string());
    std::filesystem::remove(file);
  }
  EXPECT_EQ(find("ffprobe", exe), "ffprobe");
}

TEST_F(FindBinary, InTheFoldersOnlyARegularFileCounts) {
  // A folder named like the tool: "ffmpeg" beside the executable is the
  // subfolder to look into, not the tool.
  std::filesystem::create_directories(exe_dir / "ffmpeg");
  place(exe_dir / "resources/ffmpeg/ffmpeg");
  EXPECT_EQ(find("ffmpeg", exe), (exe_dir / "resources/ffmpeg/ffmpeg").string());

  // A link to a file counts; a link to a folder and a dangling link do not.
  std::filesystem::create_directories(root / "elsewhere");
  place(root / "elsewhere/ffprobe-real");
  std::filesystem::create_directory_symlink(root / "elsewhere", exe_dir / "ffprobe");
  std::filesystem::create_symlink(root / "gone", exe_dir / "resources/ffprobe");
  std::filesystem::create_directories(contents / "Resources/ffmpeg");
  std::filesystem::create_symlink(root / "elsewhere/ffprobe-real",
                                  contents / "Resources/ffmpeg/ffprobe");
  EXPECT_EQ(find("ffprobe", exe), (contents / "Resources/ffmpeg/ffprobe").string());
}

TEST_F(FindBinary, SystemPrefixesInOrderAcceptAnyKindOfEntry) {
  const auto first = root / "opt/";
  const auto second = root / "local/";
  const auto third = root / "usr/";
  for (const auto& p : {first, second, third}) std::filesystem::create_directories(p);
  auto search = [&] {
    return find_binary_from("ffprobe", exe,
                            {first.string() + "/", second.string() + "/", third.string() + "/"});
  };
  EXPECT_EQ(search(), "ffprobe");
  place(third / "ffprobe");
  EXPECT_EQ(search(), third.string() + "/ffprobe");
  std::filesystem::create_directory(second / "ffprobe");  // a folder is enough here
  EXPECT_EQ(search(), second.string() + "/ffprobe");
  // The folders beside the executable come first.
  place(contents / "Resources/ffprobe");
  EXPECT_EQ(search(), (contents / "Resources/ffprobe").string());
}

TEST_F(FindBinary, WithoutAnExecutablePathOnlyThePrefixesAndTheBareName) {
  place(exe_dir / "ffprobe");
  EXPECT_EQ(find("ffprobe", std::nullopt), "ffprobe");
  place(no_prefix / "ffprobe");
  EXPECT_EQ(find("ffprobe", std::nullopt), no_prefix.string() + "/ffprobe");
}

TEST_F(FindBinary, FolderTextReplacesInvalidUtf8) {
  const auto odd_dir = root /
                       "bad\xFF"
                       "dir";
  place(odd_dir / "ffmpeg");
  std::string expected = root.path().string() +
                         "/bad\xEF\xBF\xBD"
                         "dir/ffmpeg";
  EXPECT_EQ(find("ffmpeg", odd_dir / "zarvel"), expected);
}

TEST(FindBinaryOnThisMachine, FindsRunnableInstalledTools) {
  // The test program's folder holds neither tool: a system prefix must.
  for (const char* name : {"ffprobe", "ffmpeg"}) {
    std::string found = find_binary(name);
    EXPECT_TRUE(found.starts_with("/") && found.ends_with(std::string("/") + name)) << found;
    EXPECT_EQ(testing::run_program({found, "-version"}), 0) << found;
  }
}

}  // namespace
}  // namespace zarvel
