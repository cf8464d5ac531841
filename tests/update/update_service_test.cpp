// The update check and installation over real loopback HTTPS, with packages
// signed by the real minisign and a bundle on disk to replace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "app/command_driver.h"
#include "app/commands/update_commands.h"
#include "export/fake_ffmpeg.h"
#include "shell/async_runtime.h"
#include "support/test_support.h"
#include "update/bundle.h"
#include "update/release_fixture.h"
#include "update/tls_test_server.h"
#include "update/update_service.h"

namespace zarvel::testing {
namespace {
namespace fs = std::filesystem;
using update::UPDATE_INSTALLED;
using update::UPDATING;

// The texts the user sees, compared verbatim below: the server cannot be reached, the security
// check failed, the path runs through a symbolic link, and the opening of the last-resort text,
// whose parenthesis carries the technical cause.
const std::string kUnreachable =
    "Não consegui falar com o servidor de atualizações. Confira a internet e tente de novo.";
const std::string kSecurity =
    "A atualização não passou na conferência de segurança e não foi instalada. Baixe a versão "
    "nova pelo site.";
const std::string kSymlink =
    "Para atualizar sozinho, o Zarvel precisa abrir direto da pasta Aplicativos (sem atalhos no "
    "caminho). Baixe a versão nova pelo site.";
const std::string kLastResortStart =
    "Não foi possível atualizar agora. Baixe a versão nova pelo site. (";
// Refusals of a batch export: one while an update is being installed, and one after an update was
// installed under the running process.
const std::string kExportWaitsForTheUpdate =
    "Uma atualização do Zarvel está sendo instalada. Exporte os vídeos depois que ela terminar.";
const std::string kExportAfterOpeningAgain =
    "O Zarvel foi atualizado. Abra-o de novo para exportar os vídeos.";

// One emitted event as the install hooks saw it, kept in emission order in events_.
struct Event {
  std::string name;
  Json payload;
};

// Each test gets a fresh temporary folder holding an installed 0.3.4 bundle under apps, a release
// signing key and its own TLS server. UPDATING and UPDATE_INSTALLED are process-wide, so they are
// reset before and after each test so that one test's outcome does not reach the next.
class UpdateService : public ::testing::Test {
 protected:
  void SetUp() override {
    UPDATING = false;
    UPDATE_INSTALLED = false;
    key_ = make_signing_key(dir_.path(), "release");
    fs::create_directories(dir_ / "apps");
    bundle_ = make_bundle(dir_ / "apps", "0.3.4");
  }
  void TearDown() override {
    UPDATING = false;
    UPDATE_INSTALLED = false;
  }

  // The settings point the updater at this fixture's server, key, CA and bundle; current defaults
  // to 0.3.4, the version the bundle was made with.
  update::UpdaterSettings settings(const std::string& current = "0.3.4") const {
    update::UpdaterSettings s;
    s.endpoint = server_.url("/latest.json");
    s.public_key = key_.public_text();
    s.current_version = current;
    s.executable_path = (bundle_ / "bin" / "zarvel").string();
    s.ca_file = test_certificates().ca_file.string();
    return s;
  }

  // Serves a manifest for `version` whose package is `package_bytes`, signed.
  void publish(const std::string& version, const std::string& package_bytes,
               ScriptedResponse package_response = {}, bool legacy = false,
               const SigningKey* signer = nullptr,
               const std::optional<std::string>& trusted_comment = std::nullopt) {
    // The package goes to disk only so that it can be signed; the server serves package_bytes or
    // the scripted pieces, not this file.
    fs::path file = dir_ / ("package-" + version + ".tar.gz");
    write_file(file, package_bytes);
    // signer defaults to the configured key, and the trusted comment defaults to release_comment
    // for this version; a test can vary either to make a package fail verification.
    std::string signature = sign(signer ? *signer : key_, file, legacy,
                                 trusted_comment.value_or(release_comment(version)));
    // A response with no pieces gets the whole package as its one piece, and its other fields,
    // such as pauses or holds, are kept.
    if (package_response.pieces.empty()) package_response.pieces = {package_bytes};
    // Every version is served at the same two paths, so each publish replaces the previous package
    // and manifest.
    server_.route("/package.tar.gz", package_response);
    serve_manifest({.version = version,
                    .url = server_.url("/package.tar.gz"),
                    .signature = signature,
                    .notes = "Novidades",
                    .pub_date = "2025-03-01T09:05:07.250-03:00"});
  }
  // Replaces only the manifest and leaves any package route as it was.
  void serve_manifest(const ManifestSpec& spec) {
    server_.route("/latest.json", {.pieces = {manifest_json(spec)}});
  }
  std::string release_package(const std::string& version) {
    TempDir staging;
    // The package is read into memory before staging, and the bundle made inside it, is deleted at
    // the end of this call.
    pack(make_bundle(staging.path(), version), staging / "p.tar.gz");
    return read_file(staging / "p.tar.gz");
  }

  // Records every emitted event and stands in for the restart, keeping the path it was asked to
  // start instead of starting anything.
  update::InstallHooks hooks() {
    return {.emit =
                [this](std::string_view name, const Json& payload) {
                  events_.push_back({std::string(name), payload});
                },
            .restart = [this](const fs::path& executable) -> Result<void> {
              restarted_ = executable;
              return {};
            }};
  }
  // kNotExporting is static, so the default reference stays valid; a test passes its own flag to
  // act as an export in progress.
  Result<void> install(const std::atomic<bool>& exporting = kNotExporting) {
    return update::update_install([&exporting] { return exporting.load(); }, settings(), hooks());
  }
  // A plain function returning false, handed to update_install where no export is running.
  static bool not_exporting() { return false; }
  // The bundle still holds the old version and nothing was left beside it.
  void expect_old_bundle_untouched() {
    EXPECT_EQ(read_file(bundle_ / "bin" / "zarvel"), "#!/bin/sh\necho 0.3.4\n");
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dir_ / "apps")) {
      beside.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"Zarvel"});
    // UPDATING is false after a failure, so the install let go of the flag on its way out.
    EXPECT_FALSE(UPDATING);
  }
  // Every entry under the bundles' folder: its path, type, mode and bytes.
  std::string apps_snapshot() const {
    std::vector<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "apps")) {
      // symlink_status describes a link itself rather than its target, so a link replaced by a
      // file, or one pointing elsewhere, changes the snapshot.
      fs::file_status status = entry.symlink_status();
      std::string line = fs::relative(entry.path(), dir_ / "apps").string() + " " +
                         std::to_string(static_cast<int>(status.type())) + " " +
                         std::to_string(static_cast<unsigned>(status.permissions()));
      // Only regular files add their contents; folders and links are compared by type and mode.
      if (status.type() == fs::file_type::regular) line += " " + read_file(entry.path());
      lines.push_back(line);
    }
    // Sorting makes the text independent of the order in which the directory is walked.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }
  // One line per event, its name and then its payload as JSON, for short comparisons and readable
  // failure messages.
  std::string events_text() const {
    std::string text;
    for (const auto& event : events_) text += event.name + " " + json_text(event.payload) + "\n";
    return text;
  }

  static inline const std::atomic<bool> kNotExporting{false};
  TempDir dir_;
  TlsTestServer server_;
  SigningKey key_;
  fs::path bundle_;
  std::vector<Event> events_;
  // Stays empty until the restart hook runs, so a test can tell whether the install got as far as
  // the restart.
  std::optional<fs::path> restarted_;
};

// Each row publishes offered and checks as current. A release candidate is newer than the release
// before it and older than its own final release, and 0.10.0 beats 0.3.4 by number, not by text.
TEST_F(UpdateService, CheckAnswersOnlyNewerReleases) {
  struct Row {
    std::string current, offered;
    bool newer;
  } rows[] = {{"0.3.4", "0.3.5", true},       {"0.3.4", "0.3.4", false},
              {"0.3.4", "0.3.3", false},      {"0.3.4", "0.3.5-rc.1", true},
              {"0.3.5", "0.3.5-rc.1", false}, {"0.3.5-rc.1", "0.3.5", true},
              {"0.3.4", "0.10.0", true}};
  for (const Row& row : rows) {
    // The package bytes do not matter here, because a check never downloads the package.
    publish(row.offered, "x");
    auto answer = update::update_check(settings(row.current));
    ASSERT_TRUE(answer) << answer.error();
    if (!row.newer) {
      EXPECT_TRUE(answer->is_null()) << row.current << " " << row.offered;
      continue;
    }
    // The date field holds the manifest's publication time in the form the check writes it, not
    // the raw text from the manifest.
    EXPECT_EQ(json_text(*answer), "{\"version\":\"" + row.offered + "\",\"current\":\"" +
                                      row.current +
                                      "\",\"notes\":\"Novidades\",\"date\":\"2025-03-01 "
                                      "9:05:07.25 -03:00:00\"}");
  }
}

// A release listed under its platform entries, without notes or a publication time, gives empty
// strings for both rather than nulls. The check does not download the package, so a signature over
// an unrelated file is enough here.
TEST_F(UpdateService, CheckReadsPlatformEntriesAndMissingNotesAndDates) {
  serve_manifest({.version = "0.3.5",
                  .url = "https://localhost/p.tar.gz",
                  .signature = sign(key_, key_.public_file),
                  .in_platforms = true});
  auto answer = update::update_check(settings());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json_text(*answer), R"({"version":"0.3.5","current":"0.3.4","notes":"","date":""})");
}

// Network-side failures all give the unreachable text: a refused connection, an HTTP error status,
// a certificate from another CA and a redirect to plain HTTP. A plain-HTTP endpoint and a manifest
// that cannot be read give the last-resort text instead.
TEST_F(UpdateService, CheckFailuresGetTheUsersTexts) {
  auto down = settings();
  down.endpoint = "https://localhost:" + std::to_string(closed_port()) + "/latest.json";
  auto refused = update::update_check(down);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kUnreachable);

  server_.route("/latest.json", {.status = 404, .pieces = {"no"}});
  EXPECT_EQ(update::update_check(settings()).error(), kUnreachable);

  // Another CA: the certificate check stays on.
  auto untrusted = settings();
  untrusted.ca_file = key_.public_file.string();
  EXPECT_EQ(update::update_check(untrusted).error(), kUnreachable);

  auto plain = settings();
  plain.endpoint = "http://localhost:" + std::to_string(server_.port()) + "/latest.json";
  auto http = update::update_check(plain);
  ASSERT_FALSE(http);
  EXPECT_TRUE(http.error().starts_with(kLastResortStart)) << http.error();

  // A redirect to plain HTTP is not followed, though that server would answer.
  TlsTestServer plain_http(TlsTestServer::Protocol::plain_http);
  plain_http.route("/latest.json",
                   {.pieces = {manifest_json({.version = "0.3.5",
                                              .url = server_.url("/package.tar.gz"),
                                              .signature = sign(key_, key_.public_file)})}});
  // curl shows the plain server answers, so the failure below comes from the redirect not being
  // followed, not from a dead server; this request is the one hit counted below.
  ASSERT_EQ(run_program({"curl", "-sf", "-o", "/dev/null", plain_http.url("/latest.json")}), 0)
      << "the plain server answers";
  server_.route("/redirect.json",
                {.status = 302, .headers = {{"Location", plain_http.url("/latest.json")}}});
  auto redirected = settings();
  redirected.endpoint = server_.url("/redirect.json");
  auto followed = update::update_check(redirected);
  ASSERT_FALSE(followed) << "followed the redirect to " << plain_http.url("/latest.json");
  EXPECT_EQ(followed.error(), kUnreachable);
  EXPECT_EQ(plain_http.hits("/latest.json"), 1) << "only the test's own request reached it";

  // A manifest whose version is a number rather than text.
  server_.route("/latest.json", {.pieces = {"{\"version\": 5}"}});
  auto unreadable = update::update_check(settings());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with(kLastResortStart)) << unreadable.error();
}

// The restart is asked for the bundle's own executable path, which now holds the new program. The
// old bundle waits beside it until remove_update_leftovers runs, as the restarted program would
// run it.
TEST_F(UpdateService, InstallsANewerBundleAndRestartsIntoIt) {
  publish("0.3.5", release_package("0.3.5"));
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(restarted_);
  EXPECT_EQ(*restarted_, bundle_ / "bin" / "zarvel");
  EXPECT_EQ(read_file(bundle_ / "bin" / "zarvel"), "#!/bin/sh\necho 0.3.5\n");
  EXPECT_TRUE(UPDATING) << "stays set until the process ends";
  // The old bundle waits beside for the new one to remove it.
  int old_bundles = 0;
  // Counts old executables anywhere under apps: exactly one copy of 0.3.4 survives, beside the
  // installed bundle.
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "apps")) {
    if (entry.path().filename() == "zarvel" &&
        read_file(entry.path()) == "#!/bin/sh\necho 0.3.4\n") {
      ++old_bundles;
    }
  }
  EXPECT_EQ(old_bundles, 1);
  update::remove_update_leftovers(bundle_ / "bin" / "zarvel");
  // Once the leftovers are gone, only the bundle itself remains in apps.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "apps"), fs::directory_iterator()), 1);
  EXPECT_EQ(events_.back().name, "update_installing");
}

// Pieces of 100, 200 and 50 bytes, sent 150 ms apart, give three progress events with running
// totals 100, 300 and 350 against the declared 350.
TEST_F(UpdateService, ProgressCountsEveryChunkAgainstTheDeclaredLength) {
  std::string payload(350, 'p');
  publish("0.3.5", payload,
          {.pieces = {payload.substr(0, 100), payload.substr(100, 200), payload.substr(300)},
           .pause_ms = 150});
  auto result = install();
  ASSERT_FALSE(result);  // signed, but not a package
  EXPECT_TRUE(result.error().starts_with(kLastResortStart)) << result.error();
  // update_installing is emitted once the download is complete, even though the package then fails
  // to unpack.
  EXPECT_EQ(events_text(),
            "update_progress {\"done\":100,\"total\":350}\n"
            "update_progress {\"done\":300,\"total\":350}\n"
            "update_progress {\"done\":350,\"total\":350}\n"
            "update_installing null\n");
  expect_old_bundle_untouched();
}

// Without Content-Length the total is null: the two halves give two progress events, and
// update_installing is the third event.
TEST_F(UpdateService, ProgressWithoutADeclaredLengthHasANullTotal) {
  std::string package = release_package("0.3.5");
  size_t half = package.size() / 2;
  publish("0.3.5", package,
          {.pieces = {package.substr(0, half), package.substr(half)},
           .pause_ms = 150,
           .declare_length = false});
  ASSERT_TRUE(install());
  ASSERT_EQ(events_.size(), 3u) << events_text();
  EXPECT_EQ(json_text(events_[0].payload),
            "{\"done\":" + std::to_string(half) + ",\"total\":null}");
  EXPECT_EQ(json_text(events_[1].payload),
            "{\"done\":" + std::to_string(package.size()) + ",\"total\":null}");
}

TEST_F(UpdateService, LegacySignaturesInstallToo) {
  publish("0.3.5", release_package("0.3.5"), {}, /*legacy=*/true);
  auto result = install();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(bundle_ / "bin" / "zarvel"), "#!/bin/sh\necho 0.3.5\n");
}

// Three ways to fail verification, each giving the security text and leaving the bundle untouched:
// bytes changed after signing, a package signed with another key, and a signature that cannot be
// parsed.
TEST_F(UpdateService, PackagesThatDoNotVerifyAreNeverInstalled) {
  std::string package = release_package("0.3.5");
  SigningKey other = make_signing_key(dir_.path(), "other");

  // Tampered after signing.
  publish("0.3.5", package);
  std::string tampered = package;
  // Flipping the 0x20 bit of one byte in the middle keeps the size the same but no longer matches
  // the signature.
  tampered[tampered.size() / 2] ^= 0x20;
  // Only the package route is replaced; the manifest still carries the signature of the package as
  // it was before the change.
  server_.route("/package.tar.gz", {.pieces = {tampered}});
  EXPECT_EQ(install().error(), kSecurity);
  // The refusal comes after the whole download, since update_installing was emitted.
  EXPECT_EQ(events_.back().name, "update_installing");
  expect_old_bundle_untouched();

  // Signed with a key that is not the configured one.
  publish("0.3.5", package, {}, false, &other);
  EXPECT_EQ(install().error(), kSecurity);
  expect_old_bundle_untouched();

  // A broken signature file.
  serve_manifest({.version = "0.3.5",
                  .url = server_.url("/package.tar.gz"),
                  .signature = "untrusted comment: x\nnot a signature\n"});
  EXPECT_EQ(install().error(), kSecurity);
  expect_old_bundle_untouched();
}

// 200000 zero bytes after the package make the second piece large. The server sends the first 1000
// bytes and then closes without a TLS close, which the download reports as unreachable rather than
// taking as the end of the body.
TEST_F(UpdateService, ADroppedDownloadInstallsNothing) {
  std::string package = release_package("0.3.5") + std::string(200000, '\0');
  publish("0.3.5", package,
          {.pieces = {package.substr(0, 1000), package.substr(1000)}, .drop_after_first = true});
  EXPECT_EQ(install().error(), kUnreachable);
  ASSERT_FALSE(events_.empty());
  // Progress was reported but update_installing never came, so the cut was caught during the
  // download.
  EXPECT_NE(events_.back().name, "update_installing");
  expect_old_bundle_untouched();
  EXPECT_FALSE(restarted_);
}

TEST_F(UpdateService, AServerThatIsDownGetsTheConnectionText) {
  auto down = settings();
  down.endpoint = "https://localhost:" + std::to_string(closed_port()) + "/latest.json";
  EXPECT_EQ(update::update_install(not_exporting, down, hooks()).error(), kUnreachable);
  EXPECT_FALSE(UPDATING);
}

// The link is on a folder above the bundle; the real bundle under apps could still be reached
// through it, yet it stays untouched.
TEST_F(UpdateService, AnExecutablePathThroughASymbolicLinkIsRefused) {
  publish("0.3.5", release_package("0.3.5"));
  fs::create_directory_symlink(dir_ / "apps", dir_ / "shortcut");
  auto linked = settings();
  linked.executable_path = (dir_ / "shortcut" / "Zarvel" / "bin" / "zarvel").string();
  EXPECT_EQ(update::update_install(not_exporting, linked, hooks()).error(), kSymlink);
  expect_old_bundle_untouched();
}

// Guards come in this order: an export in progress is refused before an update in progress, and
// that before an executable outside an installed bundle. None of them asks the server, and a
// refusal leaves UPDATING as it found it. Only after the guards does the check learn there is
// nothing newer.
TEST_F(UpdateService, GuardsComeInOrderAndLeaveUpdatingAsTheyFoundIt) {
  publish("0.3.5", release_package("0.3.5"));
  const std::string exporting_text =
      "Termine ou cancele a exportação em andamento antes de atualizar.";
  const std::string not_installed_text =
      "A atualização automática só funciona no Zarvel instalado (o aplicativo da pasta "
      "Aplicativos).";
  std::atomic<bool> exporting{true};

  UPDATING = true;
  EXPECT_EQ(install(exporting).error(), exporting_text);
  EXPECT_TRUE(UPDATING);
  EXPECT_EQ(install().error(), "A atualização já está em andamento.");
  EXPECT_TRUE(UPDATING);

  UPDATING = false;
  EXPECT_EQ(install(exporting).error(), exporting_text);
  auto development = settings();
  // /usr/bin/true is not inside a bundle, so the install is refused as not being the installed
  // program.
  development.executable_path = "/usr/bin/true";
  EXPECT_EQ(update::update_install(not_exporting, development, hooks()).error(),
            not_installed_text);
  EXPECT_FALSE(UPDATING);
  EXPECT_EQ(server_.hits("/latest.json"), 0) << "no guard asks the server";

  // With the manifest offering the current 0.3.4, the guards pass, the server answers that nothing
  // is newer, and UPDATING is let go again.
  publish("0.3.4", release_package("0.3.4"));
  EXPECT_EQ(install().error(), "O Zarvel já está na versão mais recente.");
  EXPECT_FALSE(UPDATING);
  publish("0.3.5", release_package("0.3.5"));
  EXPECT_TRUE(install()) << "the next call is admitted";
}

// The package is held after its first 10 bytes, and the first emitted event marks the download as
// under way. A second install in that window is refused before it emits anything.
TEST_F(UpdateService, ASecondInstallWhileTheFirstDownloadsIsRefused) {
  std::string package = release_package("0.3.5");
  publish("0.3.5", package,
          {.pieces = {package.substr(0, 10), package.substr(10)}, .hold_after_first = true});
  std::promise<void> first_chunk;
  // signalled keeps set_value from running twice, because a promise's second set_value throws
  // future_error.
  bool signalled = false;
  update::InstallHooks first_hooks = hooks();
  first_hooks.emit = [&](std::string_view name, const Json& payload) {
    events_.push_back({std::string(name), payload});
    if (!signalled) {
      signalled = true;
      first_chunk.set_value();
    }
  };
  auto first = std::async(std::launch::async, [&] {
    return update::update_install(not_exporting, settings(), first_hooks);
  });
  // Once this wait returns, the first install is downloading, so it is past its guards and holds
  // UPDATING.
  first_chunk.get_future().wait();
  std::vector<Event> second_events;
  auto second = update::update_install(not_exporting, settings(),
                                       {.emit = [&](std::string_view name, const Json& p) {
                                         second_events.push_back({std::string(name), p});
                                       }});
  EXPECT_EQ(second.error(), "A atualização já está em andamento.");
  EXPECT_TRUE(second_events.empty());
  // Releasing lets the held response finish, so the first install can complete.
  server_.release();
  auto first_result = first.get();
  EXPECT_TRUE(first_result) << first_result.error();
  EXPECT_EQ(read_file(bundle_ / "bin" / "zarvel"), "#!/bin/sh\necho 0.3.5\n");
}

// Each row adds one hostile entry to an otherwise valid bundle archive. The refusal must name that
// entry and the check that caught it, and nothing may be written outside the bundle.
TEST_F(UpdateService, ArchiveEntriesThatLeaveTheBundleAreRefused) {
  const std::vector<RawEntry> base = {
      {"Zarvel/", 'd'},
      {"Zarvel/zarvel-bundle", 'f', "zarvel-bundle 1\nversion 0.3.5\n"},
      {"Zarvel/bin/", 'd'},
      {"Zarvel/bin/zarvel", 'f', "#!/bin/sh\necho 0.3.5\n"}};
  // The refusal names the check that made it: an entry name that leaves the
  // bundle is refused by the name check itself, before libarchive's own
  // ".." guard or the re-rooting under the staging folder could mask it.
  const std::string leaves = "leaves the bundle (absolute path or \"..\")";
  const std::string links = "links outside the bundle";
  const std::string special = "is a device, FIFO or socket";
  const std::string other_top = "is outside the bundle's one top folder";
  struct Row {
    std::vector<RawEntry> extra;
    std::string refused_entry, reason;
  } rows[] = {
      {{{"Zarvel/../escaped", 'f', "x"}}, "Zarvel/../escaped", leaves},
      {{{"Zarvel/bin/../../escaped", 'f', "x"}}, "Zarvel/bin/../../escaped", leaves},
      {{{"/tmp/zarvel-absolute-escape", 'f', "x"}}, "/tmp/zarvel-absolute-escape", leaves},
      {{{"/Zarvel/absolute", 'f', "x"}}, "/Zarvel/absolute", leaves},
      {{{"Zarvel/out", 'l', "../../escaped"}}, "Zarvel/out", links},
      {{{"Zarvel/abs", 'l', "/etc"}}, "Zarvel/abs", links},
      {{{"Zarvel/hard", 'h', "Other/file"}}, "Zarvel/hard", links},
      {{{"Zarvel/dev", 'c'}}, "Zarvel/dev", special},
      {{{"Zarvel/fifo", 'p'}}, "Zarvel/fifo", special},
      {{{"Other/file", 'f', "x"}}, "Other/file", other_top},
      {{{"Zarvel/link", 'l', "."}, {"Zarvel/link/../../escaped", 'f', "x"}},
       "Zarvel/link/../../escaped",
       leaves},
  };
  for (const Row& row : rows) {
    std::vector<RawEntry> entries = base;
    entries.insert(entries.end(), row.extra.begin(), row.extra.end());
    fs::path file = dir_ / "hostile.tar.gz";
    write_raw_archive(file, entries);
    events_.clear();
    publish("0.3.5", read_file(file));
    auto result = install();
    ASSERT_FALSE(result) << row.refused_entry;
    EXPECT_TRUE(result.error().starts_with(kLastResortStart)) << result.error();
    // The reason appears inside the last-resort parenthesis as: entry "<name>" <reason>.
    EXPECT_NE(result.error().find("entry \"" + row.refused_entry + "\" " + row.reason),
              std::string::npos)
        << result.error();
    expect_old_bundle_untouched();
    // Escapes are looked for both in the test folder and in apps, the two places a ".." from the
    // unpacking could reach.
    EXPECT_FALSE(fs::exists(dir_ / "escaped"));
    EXPECT_FALSE(fs::exists(dir_ / "apps" / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/zarvel-absolute-escape"));
  }
  // The same archive without hostile entries installs: the refusals were theirs.
  std::vector<RawEntry> entries = base;
  // A relative link that stays inside the bundle is allowed, so the link rows above were refused
  // for where they point, not for being links.
  entries.push_back({"Zarvel/lib/current", 'l', "../bin"});
  write_raw_archive(dir_ / "clean.tar.gz", entries);
  publish("0.3.5", read_file(dir_ / "clean.tar.gz"));
  auto clean = install();
  EXPECT_TRUE(clean) << clean.error();
}

// Each row is validly signed with the release key, but its trusted comment or its contents
// disagree with 0.3.5 for this platform. Each is refused with the security text and leaves every
// entry under apps unchanged in mode and content; the final, matching package installs.
TEST_F(UpdateService, OnlyAPackageSignedForThisReleaseAndPlatformInstalls) {
  // The manifest offers 0.3.5; each package is signed with the release key.
  struct Row {
    std::string what, package_version, trusted_comment;
  } rows[] = {
      {"a genuine older release", "0.3.3", release_comment("0.3.3")},
      {"another platform's package", "0.3.5", release_comment("0.3.5", "windows-x86_64")},
      {"a comment that names no release", "0.3.5", "zarvel test release"},
      {"the version without the platform", "0.3.5", "zarvel 0.3.5"},
      {"a comment that extends the expected one", "0.3.5",
       release_comment("0.3.5", std::string(update::this_platform()) + "-musl")},
      {"a bundle older than its comment says", "0.3.3", release_comment("0.3.5")},
  };
  const std::string before = apps_snapshot();
  for (const Row& row : rows) {
    events_.clear();
    // The manifest always offers 0.3.5; only the package's version and the signed comment vary.
    publish("0.3.5", release_package(row.package_version), {}, false, nullptr, row.trusted_comment);
    auto result = install();
    ASSERT_FALSE(result) << row.what;
    EXPECT_EQ(result.error(), kSecurity) << row.what;
    EXPECT_EQ(apps_snapshot(), before) << row.what;
    EXPECT_FALSE(UPDATING);
    EXPECT_FALSE(restarted_);
  }
  publish("0.3.5", release_package("0.3.5"), {}, false, nullptr, release_comment("0.3.5"));
  auto bound = install();
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(read_file(bundle_ / "bin" / "zarvel"), "#!/bin/sh\necho 0.3.5\n");
}

// When update_installing is emitted, the hook swaps a forged, unsigned package in under the
// downloaded file's name. The genuine 0.3.5 program still ends up installed, so the package is not
// taken again from that name after the download.
TEST_F(UpdateService, APackageReplacedOnDiskAfterItsDownloadIsNeverUnpacked) {
  publish("0.3.5", release_package("0.3.5"));
  TempDir forged_dir;
  fs::path forged_bundle = make_bundle(forged_dir.path(), "0.3.5");
  write_file(forged_bundle / "bin" / "zarvel", "#!/bin/sh\necho forged\n");
  pack(forged_bundle, forged_dir / "forged.tar.gz");

  // Once the download is complete, another hand puts an unsigned package
  // under the downloaded file's name.
  bool replaced = false;
  update::InstallHooks swapping = hooks();
  swapping.emit = [&](std::string_view name, const Json& payload) {
    events_.push_back({std::string(name), payload});
    if (name != "update_installing") return;
    // The download is looked for by name anywhere under apps, since the staging folder sits beside
    // the bundle.
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "apps")) {
      if (entry.path().filename() == "package.tar.gz") {
        fs::rename(forged_dir / "forged.tar.gz", entry.path());
        replaced = true;
        return;
      }
    }
  };
  auto result = update::update_install(not_exporting, settings(), swapping);
  ASSERT_TRUE(replaced) << "the download was not where the test looked for it";
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(bundle_ / "bin" / "zarvel"), "#!/bin/sh\necho 0.3.5\n");
}

// Under umask 000, neither the modes stored in the archive nor folders the unpacking makes may
// leave group or others write access anywhere in the installed tree, while the executable ends up
// as 0755.
TEST_F(UpdateService, NothingInstalledIsWritableByGroupOrOthers) {
  struct UmaskGuard {
    // umask(0) sets the mask and returns the one it replaces, which the destructor puts back.
    mode_t saved = ::umask(0);
    ~UmaskGuard() { ::umask(saved); }
  };
  auto expect_tree_closed = [this](const std::string& what) {
    for (const auto& entry : fs::recursive_directory_iterator(bundle_)) {
      struct stat info {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
      // Links are skipped, since the permission bits of a symbolic link carry no meaning on Linux.
      if (S_ISLNK(info.st_mode)) continue;
      EXPECT_EQ(info.st_mode & 022, 0u) << what << ": " << entry.path();
    }
    struct stat top {};
    ASSERT_EQ(::stat(bundle_.c_str(), &top), 0);
    EXPECT_EQ(top.st_mode & 022, 0u) << what << ": the bundle folder";
    // Owner all, plus read and execute for group and others, is mode 0755.
    EXPECT_EQ(fs::status(bundle_ / "bin" / "zarvel").permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec)
        << what << ": the executable stays runnable";
  };

  // Packed by tar from a tree made under umask 000.
  {
    TempDir staging;
    fs::path open_bundle = make_bundle(staging.path(), "0.3.5");
    for (const auto& entry : fs::recursive_directory_iterator(open_bundle)) {
      // Folders and the executable get 0777, and every other file gets 0666.
      fs::permissions(entry.path(), entry.is_directory() || entry.path().filename() == "zarvel"
                                        ? fs::perms::all
                                        : fs::perms::all & ~fs::perms::owner_exec &
                                              ~fs::perms::group_exec & ~fs::perms::others_exec);
    }
    fs::permissions(open_bundle, fs::perms::all);
    pack(open_bundle, staging / "open.tar.gz");
    publish("0.3.5", read_file(staging / "open.tar.gz"));
  }
  {
    UmaskGuard open_umask;
    auto installed = install();
    ASSERT_TRUE(installed) << installed.error();
  }
  expect_tree_closed("tar under umask 000");

  // No folder entries at all: the folders are made by the unpacking itself,
  // here while the installing process runs under umask 000.
  update::remove_update_leftovers(bundle_ / "bin" / "zarvel");
  UPDATING = false;
  // The archive lists only files, with modes 0666 and 0777, so bin, licencas and licencas/deep
  // must be created by the unpacking itself.
  write_raw_archive(dir_ / "bare.tar.gz",
                    {{"Zarvel/zarvel-bundle", 'f', "zarvel-bundle 1\nversion 0.3.6\n", 0666},
                     {"Zarvel/bin/zarvel", 'f', "#!/bin/sh\necho 0.3.6\n", 0777},
                     {"Zarvel/licencas/deep/LEIA-ME.txt", 'f', "x", 0666}});
  publish("0.3.6", read_file(dir_ / "bare.tar.gz"));
  {
    UmaskGuard open_umask;
    // settings("0.3.5") because the bundle now holds 0.3.5 and the manifest offers 0.3.6.
    auto installed = update::update_install(not_exporting, settings("0.3.5"), hooks());
    ASSERT_TRUE(installed) << installed.error();
  }
  EXPECT_EQ(read_file(bundle_ / "bin" / "zarvel"), "#!/bin/sh\necho 0.3.6\n");
  expect_tree_closed("folders made while unpacking");
}

// The path an open descriptor names, as the system tells it.
std::string path_of_fd(int fd) {
  // Each /proc/self/fd entry is a symbolic link to the open file, so this works only on Linux.
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

// The sync and exchange hooks record every fsync and the swap in call order. Every installed entry
// must have been synced at its unpacked path before the swap and before its own folder, and the
// apps folder must be synced after the swap.
TEST_F(UpdateService, TheNewBundleIsOnDiskBeforeTheSwapAndItsFolderAfter) {
  publish("0.3.5", release_package("0.3.5"));
  std::vector<std::string> calls;  // "sync <path>" and "swap" in the order made
  auto watched = settings();
  watched.install_calls.sync = [&calls](int fd) {
    calls.push_back("sync " + path_of_fd(fd));
    return ::fsync(fd);
  };
  watched.install_calls.exchange = [&calls](const char* first, const char* second) {
    calls.push_back("swap");
    return update::exchange_paths(first, second);
  };
  auto result = update::update_install(not_exporting, watched, hooks());
  ASSERT_TRUE(result) << result.error();

  auto swap = std::find(calls.begin(), calls.end(), "swap");
  ASSERT_NE(swap, calls.end());
  // Where the new bundle was unpacked: the synced folder ".../new/Zarvel".
  std::string unpacked;
  for (auto call = calls.begin(); call != swap; ++call) {
    // substr(5) strips the "sync " prefix, leaving the path of the unpacked bundle.
    if (call->ends_with("/new/Zarvel")) unpacked = call->substr(5);
  }
  ASSERT_FALSE(unpacked.empty()) << ::testing::PrintToString(calls);
  auto synced_before_swap = [&](const fs::path& installed) {
    std::string at = unpacked;
    // Maps an installed path to its unpacked one: bundle_/bin/zarvel becomes
    // <unpacked>/bin/zarvel, and bundle_ itself becomes <unpacked>.
    if (installed != bundle_) at += "/" + fs::relative(installed, bundle_).string();
    auto found = std::find(calls.begin(), swap, "sync " + at);
    // -1 when the path was not synced before the swap, otherwise its index in calls.
    return found == swap ? -1 : static_cast<int>(found - calls.begin());
  };
  int entries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(bundle_)) {
    ++entries;
    int own = synced_before_swap(entry.path());
    int folder = synced_before_swap(entry.path().parent_path());
    EXPECT_GE(own, 0) << entry.path() << " was not flushed before the swap";
    // For entries at the top level the folder is the bundle itself, whose sync must also come
    // later; a folder result of -1 fails this check.
    EXPECT_LT(own, folder) << entry.path() << " was flushed after its folder";
  }
  EXPECT_EQ(entries, 5);  // zarvel-bundle, bin, bin/zarvel, licencas, licencas/LEIA-ME.txt
  EXPECT_NE(std::find(swap, calls.end(), "sync " + (dir_ / "apps").string()), calls.end())
      << "the bundles' folder is flushed after the swap";
}

// When the one-step exchange fails with EINVAL, the install falls back to two renames. The rename
// hook fails the nth call with the nth errno listed, so each step can be broken in turn.
TEST_F(UpdateService, TheTwoRenameSwapNeverLosesTheRunningBundle) {
  std::string package = release_package("0.3.5");
  // Renames in the fallback's order: running bundle aside, new bundle in
  // place, and (on failure) the running bundle back.
  auto with_renames = [this](std::vector<int> errors) {
    auto s = settings();
    s.install_calls.exchange = [](const char*, const char*) {
      errno = EINVAL;  // a file system without the one-step exchange
      return -1;
    };
    // The mutable counter makes the first rename use errors[0], the second errors[1], and so on;
    // calls past the end of the list really rename.
    s.install_calls.rename = [errors, made = size_t{0}](const char* from, const char* to) mutable {
      int error = made < errors.size() ? errors[made] : 0;
      ++made;
      if (error == 0) return ::rename(from, to);
      errno = error;
      return -1;
    };
    return s;
  };

  // The new bundle cannot be moved in; the running one goes back.
  publish("0.3.5", package);
  // {0, EXDEV}: the running bundle moves aside, moving the new one in fails, and a third rename,
  // which succeeds, puts the old one back.
  auto undone = update::update_install(not_exporting, with_renames({0, EXDEV}), hooks());
  ASSERT_FALSE(undone);
  EXPECT_TRUE(undone.error().starts_with(kLastResortStart)) << undone.error();
  expect_old_bundle_untouched();

  // Nor can the running bundle be put back: its only copy is never removed,
  // and the failure says where it is.
  auto stuck = update::update_install(not_exporting, with_renames({0, EXDEV, EACCES}), hooks());
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().starts_with(kLastResortStart)) << stuck.error();
  // With the third rename failing with EACCES as well, nothing stands at the bundle's path.
  EXPECT_FALSE(fs::exists(bundle_));
  std::string marker = "is now at ";
  size_t at = stuck.error().find(marker);
  ASSERT_NE(at, std::string::npos) << stuck.error();
  // The path runs from after "is now at " to the end of the text, less the closing parenthesis of
  // the last-resort text.
  fs::path kept = stuck.error().substr(at + marker.size());
  kept = kept.string().substr(0, kept.string().size() - 1);  // the closing parenthesis
  EXPECT_EQ(read_file(kept / "bin" / "zarvel"), "#!/bin/sh\necho 0.3.4\n") << kept;
  EXPECT_EQ(read_file(kept / "zarvel-bundle"), "zarvel-bundle 1\nversion 0.3.4\n");
  EXPECT_FALSE(UPDATING);
  EXPECT_FALSE(restarted_);

  // With both renames working, the fallback installs.
  fs::rename(kept, bundle_);
  auto swapped = update::update_install(not_exporting, with_renames({}), hooks());
  ASSERT_TRUE(swapped) << swapped.error();
  EXPECT_EQ(read_file(bundle_ / "bin" / "zarvel"), "#!/bin/sh\necho 0.3.5\n");
}

// The manifest cap is 1 MiB: exactly 1048576 bytes are read, and one more byte is refused both
// when Content-Length announces it and when the body only ends with the connection.
TEST_F(UpdateService, ManifestsOverOneMebibyteAreRefusedWithOrWithoutADeclaredLength) {
  constexpr size_t kCap = 1 << 20;
  auto manifest_of_size = [&](size_t size) {
    ManifestSpec spec{.version = "0.3.5",
                      .url = server_.url("/package.tar.gz"),
                      .signature = sign(key_, key_.public_file),
                      .notes = ""};
    // The notes are padded so that the whole JSON text is exactly size bytes; the ASSERT below
    // confirms the length.
    spec.notes = std::string(size - manifest_json(spec).size(), 'n');
    return manifest_json(spec);
  };
  struct Row {
    size_t size;
    bool declare_length;
    bool read;
  } rows[] = {{kCap, true, true}, {kCap + 1, true, false}, {kCap + 1, false, false}};
  for (const Row& row : rows) {
    std::string manifest = manifest_of_size(row.size);
    ASSERT_EQ(manifest.size(), row.size);
    // The body is split after 4096 bytes, so an oversized manifest reaches its size over more than
    // one piece.
    server_.route("/latest.json", {.pieces = {manifest.substr(0, 4096), manifest.substr(4096)},
                                   .declare_length = row.declare_length});
    auto answer = update::update_check(settings());
    if (row.read) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ((*answer)["version"], "0.3.5");
    } else {
      EXPECT_EQ(answer.error(), kUnreachable) << row.size << " " << row.declare_length;
    }
  }
}

// A max_bytes one below the package size refuses the download as unreachable, and exactly the size
// is allowed.
TEST_F(UpdateService, APackageOverItsCapIsNeverInstalled) {
  std::string package = release_package("0.3.5");
  publish("0.3.5", package);
  auto capped = settings();
  capped.package_http.max_bytes = package.size() - 1;
  EXPECT_EQ(update::update_install(not_exporting, capped, hooks()).error(), kUnreachable);
  expect_old_bundle_untouched();
  capped.package_http.max_bytes = package.size();
  auto fits = update::update_install(not_exporting, capped, hooks());
  EXPECT_TRUE(fits) << fits.error();
}

// The program's own settings cap a package at 2 GiB: a server that declares
// one byte more is refused at its first piece, one that declares exactly the
// cap is taken (here until the connection drops). Nothing that large is sent.
TEST_F(UpdateService, TheProgramsSettingsCapAPackageAtTwoGibibytes) {
  // The program's real settings carry its own caps; only the fields that lead to this fixture's
  // server, key, CA, version and bundle are replaced.
  update::UpdaterSettings program = app_updater_settings();
  const update::UpdaterSettings test = settings();
  program.endpoint = test.endpoint;
  program.public_key = test.public_key;
  program.ca_file = test.ca_file;
  program.current_version = test.current_version;
  program.executable_path = test.executable_path;
  const std::string package = release_package("0.3.5");
  // 2 << 30 is 2147483648 bytes, that is 2 GiB.
  const std::uint64_t cap = std::uint64_t{2} << 30;
  for (const std::uint64_t declared : {cap + 1, cap}) {
    events_.clear();
    // With declare_length false and a scripted Content-Length header, the server announces a size
    // far larger than what it sends; dropping the connection after the first piece ends each
    // attempt.
    publish("0.3.5", package,
            {.headers = {{"Content-Length", std::to_string(declared)}},
             .pieces = {package},
             .declare_length = false,
             .drop_after_first = true});
    auto result = update::update_install(not_exporting, program, hooks());
    ASSERT_FALSE(result) << declared;
    EXPECT_EQ(result.error(), kUnreachable) << declared;
    std::vector<Json> totals;
    for (const Event& event : events_) {
      if (event.name == "update_progress") totals.push_back(event.payload["total"]);
    }
    // A declared size above the cap is refused before any progress event; at the cap, every
    // progress event reports the declared total.
    if (declared > cap) {
      EXPECT_EQ(totals, std::vector<Json>{}) << "refused before its first piece was taken";
    } else {
      EXPECT_FALSE(totals.empty()) << "taken up to the dropped connection";
      for (const Json& total : totals) EXPECT_EQ(total, Json(declared));
    }
    expect_old_bundle_untouched();
  }
}

// download_and_install checks the version itself: an equal or older release handed in directly is
// refused before the package is even requested.
TEST_F(UpdateService, DownloadAndInstallRefusesAReleaseThatIsNotNewer) {
  for (const std::string version : {"0.3.4", "0.3.3"}) {
    fs::path file = dir_ / ("package-" + version + ".tar.gz");
    write_file(file, release_package(version));
    server_.route("/package.tar.gz", {.pieces = {read_file(file)}});
    auto updater = update::make_updater(settings());
    ASSERT_TRUE(updater) << updater.error();
    // Handed in directly, as if a check had let it through.
    auto release = update::parse_manifest(
        manifest_json({.version = version,
                       .url = server_.url("/package.tar.gz"),
                       .signature = sign(key_, file, false, release_comment(version))}),
        update::this_platform());
    ASSERT_TRUE(release) << release.error();
    auto installed = update::download_and_install(*updater, *release, {}, {});
    ASSERT_FALSE(installed) << version;
    EXPECT_EQ(installed.error(), "refusing to install " + version + ": it is not newer than 0.3.4");
    EXPECT_EQ(server_.hits("/package.tar.gz"), 0);
    expect_old_bundle_untouched();
  }
}

// Lowering RLIMIT_FSIZE to 64 KiB makes saving the package fail with EFBIG. That must show up as a
// local write failure inside the last-resort text, not as the unreachable text.
TEST_F(UpdateService, AFullDiskWhileSavingTheDownloadIsNoNetworkFailure) {
  // Far larger than the file-size limit below.
  std::string package = release_package("0.3.5") + std::string(256 * 1024, '\0');
  publish("0.3.5", package);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 64 * 1024;
  // Past the limit a write fails with EFBIG instead of ending the process.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = install();
  // The limit and the handler are put back right after the call, before any assertion, so later
  // tests write normally.
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(result.error(), kLastResortStart + "cannot write the update package: File too large)");
  expect_old_bundle_untouched();
}

// Failure texts follow the kind of failure, not the words in the error: a link folder named
// Disconnected still gives the link text, and a local error under a folder named dns-backups still
// gives the last-resort text.
TEST_F(UpdateService, MarkerWordsInLocalPathsKeepTheFailuresGroup) {
  publish("0.3.5", release_package("0.3.5"));
  // Through a link named like a dropped connection: still the link's text.
  fs::create_directory_symlink(dir_ / "apps", dir_ / "Disconnected");
  auto linked = settings();
  linked.executable_path = (dir_ / "Disconnected" / "Zarvel" / "bin" / "zarvel").string();
  EXPECT_EQ(update::update_install(not_exporting, linked, hooks()).error(), kSymlink);
  EXPECT_FALSE(UPDATING);

  // A local failure beside a bundle in "dns-backups": a name too long for the
  // staging folder beside it.
  fs::path bundle = make_bundle(dir_ / "dns-backups", "0.3.4", "Zarvel" + std::string(243, 'x'));
  // The 249-character bundle name leaves no room for the longer staging name beside it, so
  // preparing that folder fails with File name too long.
  auto backups = settings();
  backups.executable_path = (bundle / "bin" / "zarvel").string();
  EXPECT_EQ(update::update_install(not_exporting, backups, hooks()).error(),
            kLastResortStart + "cannot prepare the update beside " + bundle.string() +
                ": File name too long)");
  EXPECT_EQ(read_file(bundle / "bin" / "zarvel"), "#!/bin/sh\necho 0.3.4\n");
}

// Four forms of the same signature are accepted: wrapped in blank lines, led by spaces and CRLF,
// the base64 of the text with blank lines, and base64 wrapped in newlines.
TEST_F(UpdateService, SignatureTextsWithBlankLinesAroundThemAreRead) {
  std::string package = release_package("0.3.5");
  publish("0.3.5", package);
  std::string signature =
      sign(key_, dir_ / "package-0.3.5.tar.gz", false, release_comment("0.3.5"));
  auto manifest_with = [&](const std::string& value) {
    Json manifest = {
        {"version", "0.3.5"}, {"url", server_.url("/package.tar.gz")}, {"signature", value}};
    return json_text(manifest);
  };
  const std::string values[] = {"\n\n" + signature + "\n\n", "  \r\n" + signature,
                                base64("\n" + signature + "\n\n"), "\n" + base64(signature) + "\n"};
  for (const std::string& value : values) {
    // The flag is reset and the bundle remade in every round, because each successful install
    // leaves UPDATING set and the bundle at 0.3.5.
    UPDATING = false;
    server_.route("/latest.json", {.pieces = {manifest_with(value)}});
    auto checked = update::update_check(settings());
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ((*checked)["version"], "0.3.5");
    auto installed = install();
    EXPECT_TRUE(installed) << installed.error();
    // Back to the old bundle for the next form.
    update::remove_update_leftovers(bundle_ / "bin" / "zarvel");
    fs::remove_all(bundle_);
    bundle_ = make_bundle(dir_ / "apps", "0.3.4");
  }
}

// A restart that fails after the swap answers the installed text and leaves UPDATING and
// UPDATE_INSTALLED set; later installs give the same answer without asking the server.
TEST_F(UpdateService, AFailedRestartAfterTheSwapSaysTheUpdateIsInstalled) {
  publish("0.3.5", release_package("0.3.5"));
  update::InstallHooks failing = hooks();
  failing.restart = [](const fs::path& executable) -> Result<void> {
    return fail("cannot start " + executable.string() + ": Permission denied");
  };
  EXPECT_EQ(update::update_install(not_exporting, settings(), failing).error(),
            "A atualização foi instalada. Abra o Zarvel de novo para usar a nova versão.");
  EXPECT_EQ(read_file(bundle_ / "bin" / "zarvel"), "#!/bin/sh\necho 0.3.5\n");
  EXPECT_TRUE(UPDATING) << "the new bundle stands: no second installation over it";
  EXPECT_TRUE(UPDATE_INSTALLED);
  // A second call is no retry: it says the same and asks the server nothing.
  const int manifest_hits = server_.hits("/latest.json");
  EXPECT_EQ(update::update_install(not_exporting, settings(), failing).error(),
            std::string(update::kInstalledOpenAgain));
  EXPECT_EQ(server_.hits("/latest.json"), manifest_hits);
}

// The unpacked program must be one that can be started: anything else would
// stand in place of the running bundle and the program could not be opened.
TEST_F(UpdateService, AProgramThatCannotBeStartedIsNeverSwappedIn) {
  // Each row breaks the program entry in one way. A file that is not executable, or a hard link,
  // fails the program check, while a folder or a symbolic link in its place means no bundle is
  // recognised at all.
  const RawEntry marker{"Zarvel/zarvel-bundle", 'f', "zarvel-bundle 1\nversion 0.3.5\n", 0644};
  const std::string not_startable = "bin/zarvel is not a regular file that its owner may execute";
  const std::string no_bundle = "does not hold an application bundle";
  struct Row {
    std::string what;
    RawEntry program;
    std::string reason;
  } rows[] = {
      {"not executable",
       {"Zarvel/bin/zarvel", 'f', "#!/bin/sh\necho 0.3.5\n", 0644},
       not_startable},
      {"executable by others only",
       {"Zarvel/bin/zarvel", 'f', "#!/bin/sh\necho 0.3.5\n", 0055},
       not_startable},
      {"a hard link to the marker",
       {"Zarvel/bin/zarvel", 'h', "Zarvel/zarvel-bundle", 0644},
       not_startable},
      {"a folder", {"Zarvel/bin/zarvel/", 'd', "", 0755}, no_bundle},
      {"a link to a program inside", {"Zarvel/bin/zarvel", 'l', "real", 0755}, no_bundle},
  };
  const std::string before = apps_snapshot();
  for (const Row& row : rows) {
    std::vector<RawEntry> entries = {marker, {"Zarvel/bin/", 'd'}, row.program};
    // The link row also gets the link's target, so the refusal is of the link itself and not of a
    // dangling link.
    if (row.program.type == 'l') entries.push_back({"Zarvel/bin/real", 'f', "#!/bin/sh\n", 0755});
    write_raw_archive(dir_ / "unstartable.tar.gz", entries);
    publish("0.3.5", read_file(dir_ / "unstartable.tar.gz"));
    auto result = install();
    ASSERT_FALSE(result) << row.what;
    EXPECT_TRUE(result.error().starts_with(kLastResortStart)) << row.what << ": " << result.error();
    EXPECT_NE(result.error().find(row.reason), std::string::npos)
        << row.what << ": " << result.error();
    EXPECT_EQ(apps_snapshot(), before) << row.what;
    EXPECT_FALSE(UPDATING) << row.what;
    EXPECT_FALSE(restarted_) << row.what;
  }
  // A program only its owner may execute is one that can be started.
  write_raw_archive(dir_ / "owner_only.tar.gz",
                    {marker, {"Zarvel/bin/zarvel", 'f', "#!/bin/sh\necho 0.3.5\n", 0700}});
  // Mode 0700 passes, since only the owner's execute bit is required.
  publish("0.3.5", read_file(dir_ / "owner_only.tar.gz"));
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(bundle_ / "bin" / "zarvel"), "#!/bin/sh\necho 0.3.5\n");
}

// unless_abandoned is asked once; returning false abandons the install with the bundle as it was
// and no restart.
TEST_F(UpdateService, AnAttemptAbandonedBeforeTheSwapLeavesTheBundleAsItWas) {
  publish("0.3.5", release_package("0.3.5"));
  auto abandoned = settings();
  int asked = 0;
  abandoned.unless_abandoned = [&asked](const std::function<void()>&) {
    ++asked;
    return false;
  };
  auto result = update::update_install(not_exporting, abandoned, hooks());
  ASSERT_FALSE(result);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(restarted_);
  expect_old_bundle_untouched();
}

// Runs the window's update command on a one-thread runtime. While the download is held, clearing
// the backend stands for the window closing, and the command then answers a failure without
// swapping anything.
TEST_F(UpdateService, ClosingTheWindowDuringTheDownloadSwapsNothing) {
  std::string package = release_package("0.3.5");
  publish("0.3.5", package,
          {.pieces = {package.substr(0, 10), package.substr(10)}, .hold_after_first = true});
  // The update command as the window runs it.
  auto services = std::make_shared<shell::ShellServices>();
  std::promise<void> downloading;
  std::atomic<bool> signalled{false};
  // exchange makes only the first emitted event fulfil the promise, whichever thread emits it.
  services->emit = [&](std::string, std::string) {
    if (!signalled.exchange(true)) downloading.set_value();
    return true;
  };
  services->runtime = std::make_shared<shell::AsyncRuntime>(1);
  int window = 0;
  services->backend = std::make_shared<shell::BackendState>(&window);
  std::promise<shell::Answer> answered;
  shell::CommandCall call(
      "update_install", Json::object(),
      shell::Responder("update_install",
                       [&](shell::Answer answer) { answered.set_value(std::move(answer)); }),
      shell::AppHandle(services), {});
  // The command returns before the install completes, and the answer arrives through the
  // responder, which is why the test waits on answered.
  update_install_command(call, not_exporting, settings());

  downloading.get_future().wait();
  services->backend->clear();  // the window closes
  server_.release();
  auto answer = answered.get_future().get();
  EXPECT_FALSE(answer.ok());
  expect_old_bundle_untouched();
}

// The hidden export files in `dir`.
std::vector<std::string> hidden_exports(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Hidden exports are the files ending in .tmp.mp4; an empty result means no partial export was
    // left in dir.
    if (entry.path().filename().string().ends_with(".tmp.mp4")) {
      names.push_back(entry.path().filename().string());
    }
  }
  return names;
}

// While an update downloads, a batch export with videos is refused with the waiting text, yet an
// empty list is still refused first for being empty. No thread starts, and the earlier batch's
// cancel flag is neither set nor replaced. Once verification fails, exports start again, and the
// new start sets the earlier flag.
TEST_F(UpdateService, NoExportStartsWhileAnUpdateDownloads) {
  std::string package = release_package("0.3.5");
  std::string tampered = package;
  tampered[tampered.size() / 2] ^= 0x20;
  // Signed for the real package, so that the held download ends in a failure.
  publish("0.3.5", package,
          {.pieces = {tampered.substr(0, 10), tampered.substr(10)}, .hold_after_first = true});
  CommandDriver driver;
  driver.tools.updater = settings();
  int threads = 0;
  // The thread starter only counts starts and never runs the work, so no real export runs.
  driver.tools.batch.start_thread = [&threads](std::function<void()>) -> Result<void> {
    ++threads;
    return {};
  };
  // Stands for a batch started earlier: a refused start must not cancel it.
  auto earlier = std::make_shared<std::atomic<bool>>(false);
  **driver.state->export_cancel.lock() = earlier;
  TempDir clips, dest;
  make_clip(clips / "a.mp4");
  Json request = request_for(driver, clips.path(), dest.path());
  Json empty = request;
  empty["req"]["videos"] = Json::array();

  auto installing = std::async(std::launch::async, [&] { return driver.call("update_install"); });
  // Seeing progress means the install is past its guards and downloading.
  ASSERT_TRUE(wait_until([&] { return !driver.events_named("update_progress").empty(); }));
  EXPECT_EQ(driver.call("start_batch_export", json_text(request)), err(kExportWaitsForTheUpdate));
  EXPECT_EQ(driver.call("start_batch_export", json_text(empty)),
            err("Nenhum vídeo na fila para exportar."))
      << "an empty list is refused first";
  EXPECT_EQ(threads, 0);
  EXPECT_FALSE(*earlier);
  EXPECT_EQ(**driver.state->export_cancel.lock(), earlier) << "no flag was made";
  EXPECT_TRUE(driver.events_named("batch-progress").empty());

  // Once the update has failed, exports start again.
  server_.release();
  EXPECT_EQ(installing.get(), err(kSecurity));
  EXPECT_EQ(driver.call("start_batch_export", json_text(request)), ok(nullptr));
  EXPECT_EQ(threads, 1);
  EXPECT_TRUE(*earlier);
}

// A start that came in just before the update took its flag runs during the
// download; the restart then ends it as closing the window would.
TEST_F(UpdateService, TheRestartAfterTheSwapLeavesNoPartialExportBehind) {
  // A new executable that cannot be started (its interpreter does not exist,
  // which binds root too): the restart fails after the swap and this process
  // goes on.
  write_raw_archive(dir_ / "unstartable.tar.gz",
                    {{"Zarvel/zarvel-bundle", 'f', "zarvel-bundle 1\nversion 0.3.5\n", 0644},
                     {"Zarvel/bin/zarvel", 'f', "#!/nonexistent/zarvel-interpreter\n", 0755}});
  std::string package = read_file(dir_ / "unstartable.tar.gz");
  publish("0.3.5", package,
          {.pieces = {package.substr(0, 10), package.substr(10)}, .hold_after_first = true});
  CommandDriver driver;
  driver.tools.updater = settings();
  driver.open_window();
  // An ffmpeg that writes a little of its clip and then stays in it, telling
  // its progress as the real one does.
  TempDir bin;
  // The fake ffmpeg writes a few bytes to its output and then reports progress forever, so the
  // export keeps running with one growing temporary file until it is cancelled.
  fs::path slow_ffmpeg = write_fake_ffmpeg(bin.path(), R"sh(
if has_arg null; then exit 1; fi
printf 'partial' > "$out"
while :; do echo out_time_us=0; echo progress=continue; sleep 0.2; done)sh");
  driver.tools.batch.tools.locate_ffmpeg = [slow_ffmpeg] { return slow_ffmpeg.string(); };
  // The batch thread waits until the update has passed its guards.
  auto update_under_way = std::make_shared<std::promise<void>>();
  std::shared_future<void> under_way = update_under_way->get_future().share();
  // Fulfils the gate at the end of the test if nothing else did, so a detached batch thread never
  // waits forever; the future_error from a second set_value is swallowed.
  struct OpenAtEnd {
    std::shared_ptr<std::promise<void>> gate;
    ~OpenAtEnd() {
      try {
        gate->set_value();
      } catch (const std::future_error&) {
      }
    }
  } open_at_end{update_under_way};
  // Every batch thread waits on the shared future until the update has passed its guards, so the
  // export accepted earlier runs only during the download.
  driver.tools.batch.start_thread = [under_way](std::function<void()> work) {
    return start_detached_thread([under_way, work = std::move(work)] {
      under_way.wait();
      work();
    });
  };
  TempDir clips, dest;
  make_clip(clips / "a.mp4");
  EXPECT_EQ(
      driver.call("start_batch_export", json_text(request_for(driver, clips.path(), dest.path()))),
      ok(nullptr));

  auto installing = std::async(std::launch::async, [&] { return driver.call("update_install"); });
  ASSERT_TRUE(wait_until([&] { return !driver.events_named("update_progress").empty(); }));
  // The batch is let go only after progress is seen, so the export runs while the update
  // downloads.
  update_under_way->set_value();
  ASSERT_TRUE(wait_until([&] { return growing_temporaries(dest.path()) == 1; }));

  // update_installed stays false until the swap.
  EXPECT_EQ(driver.call("update_installed"), ok(false)) << "still downloading";
  server_.release();
  // The new executable names an interpreter that does not exist, so the restart fails after the
  // swap and the command answers the installed text.
  EXPECT_EQ(installing.get(), err(std::string(update::kInstalledOpenAgain)));
  EXPECT_EQ(read_file(bundle_ / "zarvel-bundle"), "zarvel-bundle 1\nversion 0.3.5\n");
  // This process now runs the replaced version: the page learns it, no export
  // starts, and a second installation is no retry.
  EXPECT_EQ(driver.call("update_installed"), ok(true));
  EXPECT_EQ(
      driver.call("start_batch_export", json_text(request_for(driver, clips.path(), dest.path()))),
      err(kExportAfterOpeningAgain));
  EXPECT_EQ(driver.call("update_install"), err(std::string(update::kInstalledOpenAgain)));
  // No hidden temporary remains once the failed restart has returned, so the export's partial file
  // was already gone by then.
  ASSERT_EQ(hidden_exports(dest.path()), std::vector<std::string>{});
  ASSERT_TRUE(wait_until([&] { return !driver.events_named("batch-done").empty(); }));
  // The batch ends marked as cancelled, as it would when the window closes.
  EXPECT_EQ(driver.events_named("batch-done")[0]["cancelled"], true);
  EXPECT_EQ(hidden_exports(dest.path()), std::vector<std::string>{});
  // exporting() returning to false shows that the batch thread has finished.
  EXPECT_TRUE(wait_until([] { return !exporting(); }));
}

}  // namespace
}  // namespace zarvel::testing
