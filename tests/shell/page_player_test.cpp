// The preview player in the real window: WebKitGTK under Xvfb plays a
// generated clip from the loopback media server and the player draws it
// graded with WebGL2.
#include <gtest/gtest.h>

#include <string>

#include "page_test_harness.h"
#include "stream/media_server.h"
#include "support/test_support.h"

namespace zarvel::testing {
namespace {

// Loads the player script, plays `url` in a hidden video element and reads
// the canvas back: the mean colour of the ungraded and the graded frame (the
// same paused frame), and whether the picture moved while playing.
std::string player_script(const std::string& url) {
  return R"(
    await new Promise((resolve, reject) => {
      const s = document.createElement('script');
      s.src = 'gl-player.js';
      s.onload = resolve;
      s.onerror = () => reject('gl-player.js did not load');
      document.body.append(s);
    });
    const canvas = document.createElement('canvas');
    const video = document.createElement('video');
    video.muted = true;
    video.playsInline = true;
    video.crossOrigin = 'anonymous';
    video.loop = true;
    video.src = ')" +
         url + R"(';
    document.body.append(canvas, video);
    const player = new ZarvelGLPlayer(canvas, video);
    if (!player.gl) return { webgl2: false };
    await video.play();
    while (video.readyState < 2) await new Promise((r) => setTimeout(r, 20));
    player.startLoop();
    const gl = player.gl;
    const px = new Uint8Array(4 * 320 * 240);
    const mean = () => {
      gl.readPixels(0, 0, canvas.width, canvas.height, gl.RGBA, gl.UNSIGNED_BYTE, px);
      const sum = [0, 0, 0];
      const n = canvas.width * canvas.height;
      for (let i = 0; i < n * 4; i += 4) { sum[0] += px[i]; sum[1] += px[i + 1]; sum[2] += px[i + 2]; }
      return sum.map((v) => v / n);
    };
    const checksum = () => {
      gl.readPixels(0, 0, canvas.width, canvas.height, gl.RGBA, gl.UNSIGNED_BYTE, px);
      let h = 0;
      for (let i = 0; i < px.length; i += 7) h = (h * 31 + px[i]) >>> 0;
      return h;
    };
    player.setShowOriginal(true);
    const first = checksum();
    const t0 = video.currentTime;
    while (video.currentTime < t0 + 0.5) await new Promise((r) => setTimeout(r, 20));
    player.setShowOriginal(false);
    player.setShowOriginal(true);
    const later = checksum();
    video.pause();
    player.stopLoop();
    player.setShowOriginal(true);
    const original = mean();
    player.setShowOriginal(false);
    player.setParams({ temperature: 0.3, sharpness: 0 });
    const warm = mean();
    player.setParams({ temperature: -0.3, sharpness: 0 });
    const cold = mean();
    return { webgl2: true, size: [canvas.width, canvas.height], moved: first !== later,
             original, warm, cold };
  )";
}

TEST(ShellPagePlayer, DrawsAPlayingClipGradedWithWebGL2) {
  TempDir dir;
  make_clip(dir / "clip.mp4", ClipSpec{.width = 320, .height = 240, .fps = 30, .seconds = 3});
  auto server = MediaServer::start();
  ASSERT_TRUE(server) << server.error();
  PageTest test;
  test.script = player_script(server->register_media("v0001", dir / "clip.mp4"));
  PageOutcome outcome = test.run();
  ASSERT_TRUE(outcome.finished);
  ASSERT_EQ(outcome.error, "");
  const Json& r = outcome.result;
  ASSERT_EQ(r["webgl2"], true) << "the web view gives no WebGL2 context";
  EXPECT_EQ(r["size"], (Json{320, 240}));
  EXPECT_EQ(r["moved"], true) << "the drawn picture did not change while the clip played";
  const double red = r["original"][0], green = r["original"][1], blue = r["original"][2];
  // Warm: more red, less blue, green untouched; cold the other way. The test
  // pattern's saturated colours clip, so the mean moves less than 0.3 x 255.
  EXPECT_GT(r["warm"][0].get<double>(), red + 8);
  EXPECT_LT(r["warm"][2].get<double>(), blue - 8);
  EXPECT_NEAR(r["warm"][1].get<double>(), green, 1.0);
  EXPECT_LT(r["cold"][0].get<double>(), red - 8);
  EXPECT_GT(r["cold"][2].get<double>(), blue + 8);
}

}  // namespace
}  // namespace zarvel::testing
