// Which executables count as installed, and finding the bundle to replace.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "update/bundle.h"
#include "update/release_fixture.h"

namespace zarvel::testing {
namespace {
namespace fs = std::filesystem;

// Builds three look-alike bundles in one folder: a complete one, one with its "zarvel-bundle"
// marker removed, and one whose executable is copied under another name. It also adds a folder
// link to the temporary folder. Each refused case differs from the accepted one in a single trait.
TEST(Bundle, OnlyAnExecutableInsideACompleteBundleIsInstalled) {
  TempDir dir;
  fs::path bundle = make_bundle(dir.path(), "0.3.4");
  fs::path no_marker = make_bundle(dir.path(), "0.3.4", "NoMarker");
  fs::remove(no_marker / "zarvel-bundle");
  fs::path other_name = make_bundle(dir.path(), "0.3.4", "OtherName");
  fs::copy_file(other_name / "bin" / "zarvel", other_name / "bin" / "zarvel-dev");
  fs::create_directory_symlink(dir.path(), dir / "link");

  EXPECT_TRUE(update::instalavel((bundle / "bin" / "zarvel").string()));
  // Links are resolved: the installed file itself counts.
  EXPECT_TRUE(update::instalavel((dir / "link" / "Zarvel" / "bin" / "zarvel").string()));
  // Every refused path, including an empty path and a system program, must get the same
  // user-facing text.
  for (const fs::path& path : {no_marker / "bin" / "zarvel", other_name / "bin" / "zarvel-dev",
                               fs::path(E2E_APP_OLD), fs::path("/usr/bin/true"), fs::path()}) {
    auto result = update::instalavel(path.string());
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(),
              "A atualização automática só funciona no Zarvel instalado (o aplicativo da pasta "
              "Aplicativos).");
  }
}

// instalavel resolves links, but locate_bundle refuses the same linked path with an error naming
// "symlink". It also refuses a relative path.
TEST(Bundle, LocatingForReplacementRefusesLinksInThePath) {
  TempDir dir;
  fs::path bundle = make_bundle(dir.path(), "0.3.4");
  fs::create_directory_symlink(dir.path(), dir / "link");
  auto found = update::locate_bundle(bundle / "bin" / "zarvel");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->bundle, bundle);
  auto linked = update::locate_bundle(dir / "link" / "Zarvel" / "bin" / "zarvel");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("symlink"), std::string::npos);
  EXPECT_FALSE(update::locate_bundle("relative/bin/zarvel"));
}

}  // namespace
}  // namespace zarvel::testing
