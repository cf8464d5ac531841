// The command table through the shell's delivery: exact names, the shell's
// argument errors before any body runs, and the small bodies.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "command_driver.h"
#include "filters/presets.h"
#include "support/test_support.h"
#include "update/bundle.h"
#include "update/update_service.h"

namespace zarvel::testing {
namespace {

// The first three calls show that the driver reaches real bodies. Each near-miss name after them
// must get exactly the shell's unknown-command text: changed case, a leading or trailing space, a
// newline, a prefix, a similar name, or the empty string. The table therefore matches names byte
// for byte, with no trimming or case folding.
TEST(CommandTable, OnlyTheExactNamesAreTheProgramsOwn) {
  CommandDriver driver;
  EXPECT_EQ(driver.call("app_version"), ok("0.3.4"));
  EXPECT_EQ(driver.call("get_presets"), ok(presets_json()));
  EXPECT_EQ(driver.call("cancel_batch_export"), ok(nullptr));
  for (std::string name : {"App_version", "app_version ", " app_version", "APP_VERSION",
                           "app_versio", "app_version\n", "scan_dir", "get_preset", ""}) {
    // The name is printed in brackets so that whitespace and the empty name stay visible in a
    // failure.
    EXPECT_EQ(driver.call(name), err(shell::unknown_command_text(name))) << "[" << name << "]";
  }
}

TEST(CommandTable, UpdateCommandsReachTheUpdateService) {
  CommandDriver driver;
  update::UpdaterSettings settings;
  settings.endpoint = "https://127.0.0.1:1/zarvel/downloads/latest.json";  // nothing listens
  settings.public_key = "RWQUTqtsmU3u6usp3ITCb77nIMDBHklJ3DyFrA8HfusgoPUwN+g6I4sW";
  settings.current_version = "0.3.4";
  settings.executable_path = update::running_executable_path();  // a development build
  driver.tools.updater = settings;
  // The endpoint can't be reached, so update_check answers the connection text in Portuguese
  // rather than a raw socket error.
  EXPECT_EQ(driver.call("update_check"),
            err("Não consegui falar com o servidor de atualizações. Confira a internet e tente "
                "de novo."));
  // The executable path is the running test binary, not the installed application, so install
  // refuses before anything else happens.
  EXPECT_EQ(driver.call("update_install"),
            err("A atualização automática só funciona no Zarvel instalado (o aplicativo da pasta "
                "Aplicativos)."));
  {
    // While this scope lives, install answers the export-in-progress text instead. The braces end
    // the scope before the final check.
    ExportingScope batch_running;
    EXPECT_EQ(driver.call("update_install"),
              err("Termine ou cancele a exportação em andamento antes de atualizar."));
  }
  // Neither refused install leaves UPDATING set, so a failed attempt cannot block a later one.
  EXPECT_FALSE(update::UPDATING);
}

TEST(CommandTable, BadArgumentsAreTheShellsAndTouchNeitherRegistryNorMap) {
  CommandDriver driver;
  TempDir dir;
  make_clip(dir / "a.mp4");
  // The import must succeed first, so the bad calls below can be seen to leave its registry entry
  // and map item in place.
  ASSERT_TRUE(
      driver.call("scan_folder", json_text(Json{{"path", dir.path().string()}})).contains("ok"));
  // Each case has a missing key, a wrong JSON type or an empty nested request. The shell rejects
  // all of them with its own "invalid argument `" prefix before any command body runs.
  auto cases = {
      std::pair{"scan_folder", std::string("{}")},
      std::pair{"scan_folder", std::string(R"({"path": 5})")},
      std::pair{"scan_folder", std::string(R"({"path": null})")},
      std::pair{"analyze_video", std::string(R"({"id": ["v0001"]})")},
      std::pair{"prepare_preview_proxy", std::string("{}")},
      std::pair{"open_folder", std::string(R"({"path": true})")},
      std::pair{"open_site", std::string("{}")},
      std::pair{"start_batch_export", std::string(R"({"req": {}})")},
  };
  for (auto [name, args] : cases) {
    Json answer = driver.call(name, args);
    ASSERT_TRUE(answer.contains("err")) << name << " " << args;
    EXPECT_TRUE(answer["err"].get<std::string>().starts_with("invalid argument `"))
        << answer.dump();
  }
  // Two cases are compared word for word with shell::argument_error_text: a missing key, and an
  // integer where a string is expected.
  EXPECT_EQ(driver.call("scan_folder", "{}"),
            err(shell::argument_error_text("scan_folder", "path", "missing required key `path`")));
  EXPECT_EQ(driver.call("scan_folder", R"({"path": 5})"),
            err(shell::argument_error_text("scan_folder", "path",
                                           "invalid type: integer `5`, expected a string")));
  // The earlier import is still in place: its address streams, its item analyses.
  EXPECT_EQ(stream_status(*driver.state, "v0001"), "HTTP/1.1 206 Partial Content");
  auto videos = driver.state->videos.lock();
  ASSERT_TRUE(videos);
  EXPECT_EQ((*videos)->size(), 1u);
}

TEST(CommandTable, AnalyzeFindsOnlyIdsOfTheLatestImport) {
  CommandDriver driver;
  // Before any scan no id exists, so even v0001 is not found.
  EXPECT_EQ(driver.call("analyze_video", R"({"id": "v0001"})"), err("Vídeo não encontrado."));
  TempDir first, second;
  // The black source makes this clip dark and the white one makes the second folder's clip bright,
  // so avgLuma shows which import an id resolves to.
  make_clip(first / "a.mp4", {.source = "color=c=black"});
  make_clip(first / "b.mp4");
  make_clip(second / "z.mp4", {.source = "color=c=white"});
  ASSERT_TRUE(
      driver.call("scan_folder", json_text(Json{{"path", first.path().string()}})).contains("ok"));
  Json dark = driver.call("analyze_video", R"({"id": "v0001"})");
  ASSERT_TRUE(dark.contains("ok")) << dark.dump();
  EXPECT_EQ(dark["ok"]["videoId"], "v0001");
  EXPECT_NE(dark["ok"]["summary"].get<std::string>().find("luz levantada"), std::string::npos)
      << dark.dump();
  // Nothing is kept: the same id analyses again, with the same result.
  EXPECT_EQ(driver.call("analyze_video", R"({"id": "v0001"})"), dark);
  // Ids match case-sensitively: V0001 is not v0001.
  EXPECT_EQ(driver.call("analyze_video", R"({"id": "V0001"})"), err("Vídeo não encontrado."));

  ASSERT_TRUE(
      driver.call("scan_folder", json_text(Json{{"path", second.path().string()}})).contains("ok"));
  // The second folder has one file, so only v0001 exists now. It names the white clip, which is
  // why its avgLuma differs from the dark result.
  EXPECT_EQ(driver.call("analyze_video", R"({"id": "v0002"})"), err("Vídeo não encontrado."));
  Json bright = driver.call("analyze_video", R"({"id": "v0001"})");
  ASSERT_TRUE(bright.contains("ok"));
  EXPECT_NE(bright["ok"]["avgLuma"], dark["ok"]["avgLuma"]);
}

TEST(CommandTable, ABrokenVideoMapAnswersTheStateError) {
  CommandDriver driver;
  // Throwing while the map's lock is held leaves the map broken, as the assert confirms. Analysis
  // then answers the generic state error, not "not found".
  try {
    auto held = driver.state->videos.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(driver.state->videos.broken());
  EXPECT_EQ(driver.call("analyze_video", R"({"id": "v0001"})"), err("Erro interno de estado."));
}

TEST(CommandTable, PreviewCopyThroughTheCommand) {
  CommandDriver driver;
  TempDir dir, temp;
  make_clip(dir / "a.mp4", {.width = 1920, .height = 1080});
  // The copy is written under this test's own temp directory.
  driver.tools.preview.temp_dir = temp.path();
  EXPECT_EQ(driver.call("prepare_preview_proxy", R"({"id": "v0001"})"),
            err("Vídeo não encontrado."));
  ASSERT_TRUE(
      driver.call("scan_folder", json_text(Json{{"path", dir.path().string()}})).contains("ok"));
  Json answer = driver.call("prepare_preview_proxy", R"({"id": "v0001"})");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // The answer is the stream address of the source id with "_proxy" appended, and that id streams
  // once the command returns.
  EXPECT_EQ(answer["ok"], driver.state->server.stream_url("v0001_proxy"));
  EXPECT_EQ(stream_status(*driver.state, "v0001_proxy"), "HTTP/1.1 206 Partial Content");
}

}  // namespace
}  // namespace zarvel::testing
