// Body of an async function, shared by the Chromium and the WebKitGTK runs of
// the player bench. Given `clipUrl` and `playerSrc`, it plays the clip, then
// measures the player drawing it graded and ungraded:
// - loop: draws per second of the real display-frame loop while the clip
//   plays, and the JavaScript time of one draw (upload + uniforms + draw call);
// - throughput: frames per second of draw + wait for the GPU, back to back,
//   on one paused frame (what the grade costs the graphics processor).
await new Promise((resolve, reject) => {
  const s = document.createElement('script');
  s.src = playerSrc;
  s.onload = resolve;
  s.onerror = () => reject('player script did not load');
  document.body.append(s);
});
const canvas = document.createElement('canvas');
canvas.style.cssText = 'width:960px;height:540px';
const video = document.createElement('video');
Object.assign(video, { muted: true, playsInline: true, crossOrigin: 'anonymous', loop: true, src: clipUrl });
document.body.append(canvas, video);
const player = new ZarvelGLPlayer(canvas, video);
if (!player.gl) return { error: 'no WebGL2' };
await video.play();
while (video.readyState < 2) await new Promise((r) => setTimeout(r, 20));

const gl = player.gl;
const dbg = gl.getExtension('WEBGL_debug_renderer_info');
const renderer = dbg ? gl.getParameter(dbg.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
const graded = {
  brightness: 0.03, contrast: 1.08, gamma: 1.05, saturation: 1.1, vibrance: 0.2, temperature: 0.06,
  shadowRgb: [0.01, 0, -0.02], highlightRgb: [0.02, 0.01, 0], sharpness: 0.8,
};
const one = new Uint8Array(4);
const modes = { ungraded: true, graded: false };
const result = { renderer, width: video.videoWidth, height: video.videoHeight };

const render = ZarvelGLPlayer.prototype.renderFrame;
for (const [mode, original] of Object.entries(modes)) {
  player.setParams(graded);
  player.setShowOriginal(original);
  // The loop while playing.
  let draws = 0;
  let jsMs = 0;
  player.renderFrame = function () {
    const t = performance.now();
    render.call(this);
    jsMs += performance.now() - t;
    draws++;
  };
  await video.play();
  await new Promise((r) => setTimeout(r, 500));
  draws = 0;
  jsMs = 0;
  const frames0 = video.getVideoPlaybackQuality ? video.getVideoPlaybackQuality().totalVideoFrames : 0;
  const t0 = performance.now();
  player.startLoop();
  await new Promise((r) => setTimeout(r, 6000));
  player.stopLoop();
  const seconds = (performance.now() - t0) / 1000;
  const frames1 = video.getVideoPlaybackQuality ? video.getVideoPlaybackQuality().totalVideoFrames : 0;
  delete player.renderFrame;
  result[mode] = {
    loopDrawsPerSec: +(draws / seconds).toFixed(1),
    jsMsPerDraw: +(jsMs / Math.max(draws, 1)).toFixed(3),
    decodedFramesPerSec: +((frames1 - frames0) / seconds).toFixed(1),
  };
}

// Back to back on one paused frame, waiting for the GPU after each draw; the
// two modes alternate in blocks so that both see the same machine load.
video.pause();
await new Promise((r) => setTimeout(r, 300));
const block = (original, n) => {
  player.setShowOriginal(original);
  const t = performance.now();
  for (let i = 0; i < n; i++) {
    player.renderFrame();
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, one);
  }
  return performance.now() - t;
};
block(true, 10);
block(false, 10);
const spent = { ungraded: 0, graded: 0 };
const perBlock = 10;
const blocks = 4;
for (let i = 0; i < blocks; i++) {
  spent.ungraded += block(true, perBlock);
  spent.graded += block(false, perBlock);
}
for (const mode of ['ungraded', 'graded']) {
  result[mode].pausedFrameFps = +((blocks * perBlock) / (spent[mode] / 1000)).toFixed(1);
}
result.gradeCostRatio = +(spent.graded / spent.ungraded).toFixed(3);
return result;
