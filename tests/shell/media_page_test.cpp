// The application's page against the real media server, in the real web
// view: it reads a clip's bytes, plays it and uploads its frames to WebGL
// (what the grade does), with the web view's own requests, which carry the
// page's origin and the address's token.
#include <gtest/gtest.h>

#include <thread>

#include "page_test_harness.h"
#include "stream/media_server.h"
#include "support/test_support.h"

namespace zarvel {
namespace {

// Fetches the clip through the page's own request, then plays it in a video element and uploads a
// frame to a WebGL texture, and checks each step's outcome in the returned report. A failure at
// one step leaves the later fields at their defaults ("not tried", false) rather than throwing, so
// the expectations below show which step broke.
TEST(ShellMediaPage, PagePlaysAndGradesAClipFromTheMediaServer) {
  testing::TempDir dir;
  // The +faststart flag puts the MP4 index at the front of the file, so the video element can
  // start decoding before it has read the whole clip.
  testing::make_clip(dir / "clip.mp4", {.width = 320,
                                        .height = 240,
                                        .fps = 30,
                                        .seconds = 2,
                                        .extra_output_args = {"-movflags", "+faststart"}});
  auto server = MediaServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  // The page gets this address through json_text, so any quote or backslash in it still yields a
  // valid JavaScript string literal.
  const std::string url = server->register_media("v0001", dir / "clip.mp4");

  testing::PageTest test;
  // The video is crossOrigin 'anonymous' because WebGL refuses to upload a cross-origin frame that
  // lacks CORS approval; texImage2D then throws, and the catch records that as `uploaded`.
  test.script = "const url = " + json_text(Json(url)) + R"(;
    const response = await fetch(url);
    const bytes = (await response.arrayBuffer()).byteLength;
    const video = document.createElement('video');
    video.crossOrigin = 'anonymous';
    video.muted = true;
    document.body.appendChild(video);
    const state = await new Promise((done) => {
      video.onloadeddata = () => done('loaded');
      video.onerror = () => done('error ' + (video.error && video.error.code));
      // Only for an element that never settles: far beyond a loaded machine's load time.
      setTimeout(() => done('timeout'), 60000);
      video.src = url;
    });
    let played = false, uploaded = 'not tried';
    if (state === 'loaded') {
      await video.play();
      // Playing: its time moves on (the watchdog ends a video that never does).
      while (video.currentTime === 0) await new Promise((done) => setTimeout(done, 20));
      played = video.currentTime > 0;
      const gl = document.createElement('canvas').getContext('webgl');
      const texture = gl.createTexture();
      gl.bindTexture(gl.TEXTURE_2D, texture);
      try {
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, video);
        uploaded = gl.getError() === gl.NO_ERROR ? 'ok' : 'gl error';
      } catch (error) {
        uploaded = String(error);
      }
    }
    return { status: response.status, bytes, state, played, uploaded };
  )";
  testing::PageOutcome outcome = test.run();
  ASSERT_TRUE(outcome.finished) << outcome.error;
  ASSERT_EQ(outcome.error, "");
  const Json& result = outcome.result;
  EXPECT_EQ(result["status"], 200) << json_text(result);
  // Comparing against the file's full size shows the plain fetch received the whole clip, not a
  // partial range.
  EXPECT_EQ(result["bytes"], std::filesystem::file_size(dir / "clip.mp4"));
  EXPECT_EQ(result["state"], "loaded");
  EXPECT_EQ(result["played"], true);
  EXPECT_EQ(result["uploaded"], "ok");
}

}  // namespace
}  // namespace zarvel
