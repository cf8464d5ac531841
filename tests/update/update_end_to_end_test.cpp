// End to end: a 0.3.4 release bundle, unpacked in a temporary folder and
// started, installs the 0.3.5 bundle served over loopback HTTPS through the
// update command, restarts into it, and the replaced bundle is removed only
// once the new one runs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/test_support.h"
#include "update/release_fixture.h"
#include "update/tls_test_server.h"

namespace zarvel::testing {
namespace {
namespace fs = std::filesystem;

TEST(UpdateEndToEnd, ABundleUpdatesItselfAndRestartsAsTheNewVersion) {
  TempDir dir;
  SigningKey key = make_signing_key(dir.path(), "release");
  fs::path old_package = dir / "zarvel-0.3.4.tar.gz", new_package = dir / "zarvel-0.3.5.tar.gz";
  ASSERT_EQ(run_program({"bash", MAKE_BUNDLE_SCRIPT, E2E_APP_OLD, "0.3.4", old_package.string()}),
            0);
  ASSERT_EQ(run_program({"bash", MAKE_BUNDLE_SCRIPT, E2E_APP_NEW, "0.3.5", new_package.string()}),
            0);
  fs::create_directories(dir / "apps");
  ASSERT_EQ(run_program({"tar", "-xzf", old_package.string(), "-C", (dir / "apps").string()}), 0);

  TlsTestServer server;
  std::string package = read_file(new_package);
  server.route("/zarvel-0.3.5.tar.gz", {.pieces = {package}});
  server.route("/latest.json",
               {.pieces = {manifest_json(
                    {.version = "0.3.5",
                     .url = server.url("/zarvel-0.3.5.tar.gz"),
                     .signature = sign(key, new_package, false, release_comment("0.3.5")),
                     .notes = "Nova",
                     .in_platforms = true})}});

  fs::path log = dir / "log";
  fs::path executable = dir / "apps" / "Zarvel" / "bin" / "zarvel";
  // The first process ends when it restarts into the new bundle.
  ASSERT_EQ(
      run_program({executable.string(), server.url("/latest.json"),
                   test_certificates().ca_file.string(), key.public_file.string(), log.string()}),
      0);
  std::string text;
  wait_until([&] {
    text = fs::exists(log) ? read_file(log) : "";
    return text.find("answer") != std::string::npos;
  });
  std::string expected =
      "started 0.3.4\n"
      "replaced bundle beside: no\n"
      "after clean-up: no\n"
      "event update_progress {\"done\":" +
      std::to_string(package.size()) + ",\"total\":" + std::to_string(package.size()) +
      "}\n"
      "event update_installing null\n"
      "way out\n"
      "started 0.3.5\n"
      "replaced bundle beside: yes\n"
      "after clean-up: no\n"
      "answer O Zarvel já está na versão mais recente.\n";
  // The download may arrive in more than one piece: compare around the events.
  std::string progress_free;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at + 1);
    bool last_progress = line.starts_with("event update_progress") &&
                         text.compare(end + 1, 22, "event update_installin") == 0;
    if (!line.starts_with("event update_progress") || last_progress) progress_free += line;
    at = end + 1;
  }
  EXPECT_EQ(progress_free, expected) << text;
  EXPECT_EQ(read_file(dir / "apps" / "Zarvel" / "zarvel-bundle"),
            "zarvel-bundle 1\nversion 0.3.5\n");
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(dir / "apps")) {
    beside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"Zarvel"});
}

}  // namespace
}  // namespace zarvel::testing
