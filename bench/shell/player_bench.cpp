// The preview player in the real window (WebKitGTK): graded against ungraded
// drawing of a clip served by the media server, measured by the same page
// script as the Chromium run (bench/page/player_measure.js). Run under Xvfb:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build-bench/bench/shell/shell_player_bench CLIP
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "page_test_harness.h"
#include "stream/media_server.h"

using namespace zarvel;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CLIP\n", argv[0]);
    return 2;
  }
  auto server = MediaServer::start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  std::ifstream in(ZARVEL_PLAYER_MEASURE);
  std::stringstream body;
  body << in.rdbuf();
  const std::string url = server->register_media("v0001", std::filesystem::absolute(argv[1]));
  testing::PageTest test;
  test.watchdog_seconds = 600;  // software rendering of 1080p is slow
  test.script = "const clipUrl = '" + url + "';\nconst playerSrc = 'gl-player.js';\n" + body.str();
  testing::PageOutcome outcome = test.run();
  if (!outcome.finished || !outcome.error.empty()) {
    std::fprintf(stderr, "page failed: %s\n", outcome.error.c_str());
    return 1;
  }
  outcome.result["browser"] = "WebKitGTK";
  std::printf("%s\n", outcome.result.dump(2).c_str());
  return 0;
}
