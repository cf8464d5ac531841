// A batch of an ordinary user (not root, whom no folder mode stops) under the
// strictest umask, with its hidden files made in a private folder: the folder
// and the files in it must still be usable by their owner.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_fixture.h"
#include "batch_process.h"
#include "media/listing.h"

namespace zarvel {
namespace {

using testing::BatchTest;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr const char* kSetpriv = "/usr/bin/setpriv";  // util-linux

TEST_F(BatchTest, OrdinaryUserWithAStrictUmaskExportsThroughAPrivateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a batch as user nobody needs root";
  ASSERT_EQ(::access(kSetpriv, X_OK), 0) << kSetpriv << " is missing (package util-linux)";
  // Everything the user reads is under the test's folder, opened to others:
  // the clips and the probe program (the build tree may be out of its reach).
  // The destination is the user's own.
  constexpr auto kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(root_, kOpen);
  std::vector<std::string> clips;
  for (int i = 0; i < 2; ++i) {
    clips.push_back(add_clip({"clip" + std::to_string(i) + ".mp4", {.seconds = 1}}).path);
    fs::permissions(clips.back(), kOpen);
  }
  fs::permissions(root_ / "in", kOpen);
  const fs::path probe = root_ / "bin" / "batch_probe";
  fs::create_directories(probe.parent_path());
  fs::permissions(probe.parent_path(), kOpen);
  fs::copy_file(BATCH_PROBE, probe);
  fs::permissions(probe, kOpen);
  fs::create_directories(dest());
  fs::permissions(dest().parent_path(), kOpen);
  ASSERT_EQ(::chown(dest().c_str(), kNobody, kNobody), 0);

  std::vector<std::string> args = {kSetpriv,
                                   "--reuid=65534",
                                   "--regid=65534",
                                   "--clear-groups",
                                   "sh",
                                   "-c",
                                   "cd / && umask 0777 && exec \"$0\" \"$@\"",
                                   probe.string(),
                                   "--private-folder",
                                   dest().string()};
  args.insert(args.end(), clips.begin(), clips.end());
  testing::BatchProcess batch(args, root_ / "probe.log");
  ASSERT_TRUE(batch.started());
  const int status = batch.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << batch.output();

  const Json d = batch.last_done();
  EXPECT_EQ(d["exportedCount"], 2) << batch.output();
  EXPECT_EQ(d["failedCount"], 0);
  EXPECT_EQ(d["errors"], Json::array());
  EXPECT_EQ(testing::folder_names(dest()),
            (std::vector<std::string>{export_file_name(1), export_file_name(2)}));
  for (int n = 1; n <= 2; ++n) {
    const fs::path file = dest() / export_file_name(n);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_uid, kNobody) << file;
    EXPECT_TRUE(testing::decodes_cleanly(file)) << file;
  }
}

}  // namespace
}  // namespace zarvel
