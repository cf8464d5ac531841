// open_folder and open_site through the command path, with a stand-in
// xdg-open that records its arguments.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "command_driver.h"
#include "model/app_config.h"
#include "support/test_support.h"

namespace zarvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in opener: writes its argument count and each argument, one a line.
fs::path make_opener(const fs::path& dir, const fs::path& record) {
  // The script is named xdg-open so that a PATH search finds it. It writes to record.part and then
  // renames the file, so a reader never sees a half-written record.
  fs::path program = dir / "xdg-open";
  write_file(program,
             "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"" +
                 record.string() + ".part\" && mv \"" + record.string() + ".part\" \"" +
                 record.string() + "\"\n");
  ::chmod(program.c_str(), 0755);
  return program;
}

std::string wait_for_record(const fs::path& record) {
  // When wait_until gives up, "(not started)" makes the failing comparison show that the opener
  // never ran.
  return wait_until([&] { return fs::exists(record); }) ? read_file(record)
                                                        : std::string("(not started)");
}

// Members initialise in declaration order: record_ needs out_, and opener_ needs bin_ and record_.
class OpenCommands : public ::testing::Test {
 protected:
  TempDir bin_, out_;
  fs::path record_ = out_ / "record";
  fs::path opener_ = make_opener(bin_.path(), record_);
};

TEST_F(OpenCommands, OpenFolderStartsTheOpenerFoundOnThePathWithOneArgument) {
  // PATH is saved so it can be restored at the end. The fixture's folder goes first, so the search
  // finds the recording script.
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin_.path().string() + ":" + saved).c_str(), 1);
  CommandDriver driver;
  // Each path must arrive unchanged as exactly one argument: one with a space, an empty one, one
  // that looks like options, and a non-ASCII one.
  for (std::string path : {"/no/such folder", "", "-x --y", "/tmp/ação"}) {
    fs::remove(record_);
    EXPECT_EQ(driver.call("open_folder", json_text(Json{{"path", path}})), ok(nullptr));
    EXPECT_EQ(wait_for_record(record_), "1\n" + path + "\n");
  }
  // No opener on the search path: the system's text, nothing added.
  ::setenv("PATH", out_.path().c_str(), 1);
  // PATH now names a folder with no opener, so the command answers the system's error text as is.
  EXPECT_EQ(driver.call("open_folder", R"({"path": "/tmp"})"), err("No such file or directory"));
  ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(OpenCommands, OpenSiteOpensOnlyTheMakersPages) {
  CommandDriver driver;
  // The page opener is an exact path, so PATH plays no part here.
  driver.tools.openers.page = opener_.string();
  const auto prefixes = app_config().allowed_site_prefixes;
  ASSERT_EQ(prefixes.size(), 2u);
  for (std::string_view prefix : prefixes) {
    ASSERT_TRUE(prefix.starts_with("https://") && prefix.ends_with("/")) << prefix;
  }
  std::string prefix(prefixes[1]);
  std::string host = prefix.substr(8, prefix.size() - 9);
  // Any address that starts with an allowed prefix goes through whole, including a query, a
  // fragment, spaces and dot segments.
  for (std::string url : {prefix, prefix + "zarvel/download?v=1#x", std::string(prefixes[0]),
                          prefix + "a b/../ção"}) {
    fs::remove(record_);
    EXPECT_EQ(driver.call("open_site", json_text(Json{{"url", url}})), ok(nullptr)) << url;
    EXPECT_EQ(wait_for_record(record_), "1\n" + url + "\n");
  }
  fs::remove(record_);
  std::string upper = prefix;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Refused cases: no trailing slash, plain http, the host with a suffix, a leading space, an
  // uppercased host, the empty string, the prefix placed later in the address, and a non-web
  // scheme. Only a case-sensitive prefix match passes.
  for (std::string url :
       {"https://" + host, "http://" + host + "/", "https://" + host + ".evil.example/",
        " " + prefix, "https://" + upper.substr(8), std::string(""),
        "https://evil.example/" + prefix, std::string("javascript:alert(1)")}) {
    EXPECT_EQ(driver.call("open_site", json_text(Json{{"url", url}})),
              err("Endereço não permitido."))
        << url;
  }
  // The pause gives any wrongly started opener time to write its record.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(record_));  // a refused address starts nothing
}

TEST(OpenersOfTheSystem, AreXdgOpenOnLinux) {
  // The folder opener is a bare name found through PATH, while the page opener is an absolute
  // path.
  zarvel::Openers openers = system_openers();
  EXPECT_EQ(openers.folder, "xdg-open");
  EXPECT_EQ(openers.page, "/usr/bin/xdg-open");
}

}  // namespace
}  // namespace zarvel::testing
