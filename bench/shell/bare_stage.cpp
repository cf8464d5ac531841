// The preview player alone in the real window (WebKitGTK): a bare page that
// loads gl-player.js, makes one ZarvelGLPlayer on a canvas and a video of the
// clip (served by the real media server) and starts its loop, then keeps the
// window open for the screen captures of bench/page/stage_bench.mjs. The
// canvas stands at the page's top left, 800×450 CSS pixels; EXTRA_CSS (when
// given) is added to the page's styles, to try the application page's rules
// on the bare page one at a time, and EXTRA_JS (when given) runs once the
// clip plays, with `player`, `video` and `canvas` in scope; what it returns
// is printed and ends the program (for one-off readings). Further clips make
// the → key switch the video to the next one (after the last, the first): the
// source changed and played, nothing else, for bench/page/switch_bench.mjs.
// Run under Xvfb:
//   shell_bare_stage CLIP [SECONDS] [EXTRA_CSS] [EXTRA_JS] [NEXT_CLIP...]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "page_test_harness.h"
#include "stream/media_server.h"

using namespace zarvel;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CLIP [SECONDS] [EXTRA_CSS] [EXTRA_JS] [NEXT_CLIP...]\n",
                 argv[0]);
    return 2;
  }
  auto server = MediaServer::start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  std::vector<const char*> clips{argv[1]};
  for (int i = 5; i < argc; i++) clips.push_back(argv[i]);
  Json urls = Json::array();
  for (const char* clip : clips) {
    const std::string id = "v" + std::to_string(1000 + urls.size());
    urls.push_back(server->register_media(id, std::filesystem::absolute(clip)));
  }
  const Json extra_css = argc > 3 ? std::string(argv[3]) : std::string();
  const std::string extra_js = argc > 4 ? std::string(argv[4]) : std::string();
  testing::PageTest test;
  test.watchdog_seconds = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 300;
  test.script = "const clipUrls = " + urls.dump() + ";\nconst extraCss = " + extra_css.dump() +
                ";\n" + R"JS(
await new Promise((resolve, reject) => {
  const s = document.createElement('script');
  s.src = 'gl-player.js';
  s.onload = resolve;
  s.onerror = () => reject('player script did not load');
  document.body.append(s);
});
const style = document.createElement('style');
style.textContent = 'html, body { margin: 0; background: #000; }\n' +
  '#stage { position: absolute; left: 0; top: 0; width: 800px; height: 450px; }\n' +
  '#c { width: 800px; height: 450px; display: block; }\n' +
  '#v { position: absolute; left: 820px; top: 0; width: 320px; height: 180px; }\n' + extraCss;
document.head.append(style);
const stage = document.createElement('div');
stage.id = 'stage';
const canvas = document.createElement('canvas');
canvas.id = 'c';
const video = document.createElement('video');
video.id = 'v';
Object.assign(video, { muted: true, playsInline: true, crossOrigin: 'anonymous', loop: true, src: clipUrls[0] });
stage.append(video, canvas);
document.body.append(stage);
const player = new ZarvelGLPlayer(canvas, video);
player.setParams({ brightness: 0.03, contrast: 1.08, gamma: 1.05, saturation: 1.1, vibrance: 0.2,
  temperature: 0.06, shadowRgb: [0.01, 0, -0.02], highlightRgb: [0.02, 0.01, 0], sharpness: 0.8 });
player.startLoop();
let shown = 0;
window.addEventListener('keydown', (event) => {
  if (event.code !== 'ArrowRight' || clipUrls.length < 2) return;
  shown = (shown + 1) % clipUrls.length;
  video.src = clipUrls[shown];
  video.play().catch(() => {});
});
await video.play();
)JS" + extra_js +
                R"JS(
await new Promise(() => {});  // the bench ends the program
)JS";
  testing::PageOutcome outcome = test.run();
  if (!outcome.error.empty()) std::fprintf(stderr, "page failed: %s\n", outcome.error.c_str());
  if (outcome.finished && outcome.error.empty()) std::printf("%s\n", outcome.result.dump().c_str());
  return 0;
}
