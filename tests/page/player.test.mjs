// The preview player's grade read back from the GPU with readPixels, on small
// synthetic frames, against worked values.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { launchBrowser, startStaticServer, standardMounts } from './support.mjs';
import { tempFolder } from './clips.mjs';

let chrome;
let server;
let page;
const clips = tempFolder('zarvel-player-');

before(async () => {
  // One second red, then one second blue: a seek shows which frame is drawn.
  execFileSync('ffmpeg', ['-loglevel', 'error', '-nostdin', '-y',
    '-f', 'lavfi', '-i', 'color=c=0xC03030:s=64x48:r=10:d=1',
    '-f', 'lavfi', '-i', 'color=c=0x3050C0:s=64x48:r=10:d=1',
    '-filter_complex', '[0:v][1:v]concat=n=2:v=1', '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
    '-movflags', '+faststart', path.join(clips.dir, 'red-blue.mp4')]);
  server = await startStaticServer({ ...standardMounts(), '/clips/': clips.dir });
  chrome = await launchBrowser();
  page = await chrome.browser.newPage();
  await page.goto(`${server.origin}/fixtures/player.html`);
  assert.ok(await page.evaluate(() => !!harness.player(harness.frame([[[0, 0, 0]]])).gl),
    'this Chromium gives no WebGL2 context');
});

after(async () => {
  await chrome?.close();
  await server?.close();
  clips.cleanup();
});

const NEUTRAL = {
  brightness: 0, contrast: 1, gamma: 1, saturation: 1, vibrance: 0, temperature: 0,
  shadowRgb: [0, 0, 0], highlightRgb: [0, 0, 0], sharpness: 0,
};
const grey = (v) => [v, v, v];
const flat = (v, w = 3, h = 3) => Array.from({ length: h }, () => Array.from({ length: w }, () => v));
// A centre pixel with its four neighbours set apart (corners like the neighbours).
const cross = (centre, around) => [[around, around, around], [around, centre, around], [around, around, around]];

// Grades `rows` with `params` and returns the drawn rows.
async function grade(rows, params, setup = {}) {
  return page.evaluate(({ rows, params, setup }) => {
    const player = harness.player(harness.frame(rows));
    if (setup.split !== undefined) player.setSplit(true, setup.split);
    if (setup.showOriginal) player.setShowOriginal(true);
    player.setParams(params);
    return harness.read(player);
  }, { rows, params, setup });
}

const byte = (v) => Math.round(v * 255);
// Frames are 8-bit, so the worked values are taken from the byte inputs
// (128 is 0.50196, not 0.5); only the output's rounding is tolerated.
const TOLERANCE = 1;
const g = 128 / 255;
const sharpened = g + (g - 102 / 255) * 0.8 * 0.85;
function assertColour(actual, expected, what) {
  const want = expected.map(byte);
  const close = actual.every((v, i) => Math.abs(v - want[i]) <= TOLERANCE);
  assert.ok(close, `${what}: got ${JSON.stringify(actual)}, want ${JSON.stringify(want)} ±${TOLERANCE}`);
}

test('the grade at the centre pixel matches the worked values', async (t) => {
  const mixed = [[200, 40, 90], [10, 250, 128], [128, 128, 128]];
  const cases = [
    { name: 'neutral leaves a coloured frame unchanged', rows: [mixed, mixed.slice().reverse(), mixed],
      params: NEUTRAL, want: [10 / 255, 250 / 255, 128 / 255] },
    { name: 'sharpness 0.8, neighbours 0.4', rows: cross(grey(128), grey(102)),
      params: { ...NEUTRAL, sharpness: 0.8 }, want: grey(sharpened) },
    { name: 'sharpness 0.8, neighbours 0 (clamped at 0.09)', rows: cross(grey(128), grey(0)),
      params: { ...NEUTRAL, sharpness: 0.8 }, want: grey(g + 0.09) },
    { name: 'sharpness 0.8 on a flat area', rows: flat(grey(128)),
      params: { ...NEUTRAL, sharpness: 0.8 }, want: grey(g) },
    { name: 'temperature 0.1 on mid grey', rows: flat(grey(128)),
      params: { ...NEUTRAL, temperature: 0.1 }, want: [g + 0.03, g, g - 0.03] },
    { name: 'temperature 1 moves red and blue by 0.3, never green', rows: flat(grey(128)),
      params: { ...NEUTRAL, temperature: 1 }, want: [g + 0.3, g, g - 0.3] },
    { name: 'gamma 2 turns 0.25 into 0.5', rows: flat(grey(64)),
      params: { ...NEUTRAL, gamma: 2 }, want: grey(Math.sqrt(64 / 255)) },
    { name: 'gamma 0.1 counts as 0.2', rows: flat(grey(128)),
      params: { ...NEUTRAL, gamma: 0.1 }, want: grey(g ** 5) },
    { name: 'contrast 1.2 keeps 1.0 at 1.0', rows: flat(grey(255)),
      params: { ...NEUTRAL, contrast: 1.2 }, want: grey(1) },
    { name: 'contrast 3 keeps 0.5 at 0.5', rows: flat(grey(128)),
      params: { ...NEUTRAL, contrast: 3 }, want: grey((g - 0.5) * 3 + 0.5) },
    { name: 'saturation 0 gives the luma and ignores vibrance, temperature and tints',
      rows: flat([255, 0, 0]),
      params: { ...NEUTRAL, saturation: 0, vibrance: 1, temperature: 0.3, shadowRgb: [0.2, 0, 0], highlightRgb: [0, 0, 0.2] },
      want: grey(0.2126) },
    { name: 'saturation 0.05 still skips temperature', rows: flat(grey(128)),
      params: { ...NEUTRAL, saturation: 0.05, temperature: 0.3 }, want: grey(g) },
    { name: 'saturation 0 still sharpens', rows: cross(grey(128), grey(102)),
      params: { ...NEUTRAL, saturation: 0, sharpness: 0.8 }, want: grey(sharpened) },
    { name: 'shadow tint weighs by (1 - luma)^2', rows: flat(grey(0)),
      params: { ...NEUTRAL, shadowRgb: [0.2, 0, 0.1] }, want: [0.2, 0, 0.1] },
    { name: 'highlight tint weighs by luma^2', rows: flat(grey(128)),
      params: { ...NEUTRAL, highlightRgb: [0, 0.2, 0] }, want: [g, g + 0.2 * g ** 2, g] },
    { name: 'vibrance pushes a weak colour', rows: flat([140, 128, 128]),
      params: { ...NEUTRAL, vibrance: 0.5 },
      want: (() => {
        const c = [140 / 255, 128 / 255, 128 / 255];
        const y = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
        const k = 1 + 0.5 * (1 - (c[0] - c[1]));
        return c.map((v) => y + (v - y) * k);
      })() },
    { name: 'brightness lifts then clamps', rows: flat(grey(230)),
      params: { ...NEUTRAL, brightness: 0.2 }, want: grey(1) },
    { name: 'missing contrast, gamma, saturation count as 1', rows: flat([200, 40, 90]),
      params: { sharpness: 0 }, want: [200 / 255, 40 / 255, 90 / 255] },
    { name: 'a given saturation 0 stays 0', rows: flat([255, 0, 0]),
      params: { saturation: 0 }, want: grey(0.2126) },
    { name: 'a given contrast 0 stays 0 (all mid grey)', rows: flat([255, 0, 0]),
      params: { contrast: 0 }, want: grey(0.5) },
    { name: 'null and not-a-number members fall back', rows: flat(grey(128)),
      params: { brightness: null, temperature: 'warm', gamma: null, shadowRgb: null, sharpness: NaN }, want: grey(g) },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const rows = await grade(c.rows, c.params);
      assertColour(rows[1][1], c.want, c.name);
    });
  }
});

test('the divider shows the source left of its position, show-original everywhere', async () => {
  const warm = { ...NEUTRAL, temperature: 0.1 };
  const source = grey(g);
  const graded = [g + 0.03, g, g - 0.03];
  const split = (await grade(flat(grey(128), 10, 2), warm, { split: 0.3 }))[0];
  // Pixel centres at 0.05, 0.15, 0.25 lie left of 0.3; 0.35 and on right of it.
  split.forEach((px, x) => assertColour(px, x < 3 ? source : graded, `divider at 0.3, column ${x}`));

  const off = (await grade(flat(grey(128), 10, 2), warm))[0];
  off.forEach((px, x) => assertColour(px, graded, `divider off, column ${x}`));

  const original = (await grade(flat(grey(128), 10, 2), warm, { split: 0.3, showOriginal: true }))[0];
  original.forEach((px, x) => assertColour(px, source, `show original, column ${x}`));
});

test('the top row of the frame is drawn at the top of the canvas', async () => {
  const rows = [flat([255, 0, 0], 4, 1)[0], flat([0, 0, 255], 4, 1)[0]];
  const drawn = await grade(rows, NEUTRAL);
  assert.deepEqual(drawn[0][0], [255, 0, 0]);
  assert.deepEqual(drawn[1][0], [0, 0, 255]);
});

test('the canvas follows the frame size, and a frame without size draws nothing', async () => {
  const result = await page.evaluate(() => {
    const frame = harness.frame(Array.from({ length: 4 }, () => Array.from({ length: 6 }, () => [9, 9, 9])));
    const player = harness.player(frame);
    player.renderFrame();
    const first = [player.canvas.width, player.canvas.height];
    const bigger = harness.frame(Array.from({ length: 5 }, () => Array.from({ length: 7 }, () => [9, 9, 9])));
    player.video = bigger;
    player.renderFrame();
    const second = [player.canvas.width, player.canvas.height];
    const notReady = harness.frame([[[1, 1, 1]]]);
    notReady.readyState = 1;
    player.video = notReady;
    player.renderFrame();
    const third = [player.canvas.width, player.canvas.height];
    return { first, second, third };
  });
  assert.deepEqual(result.first, [6, 4]);
  assert.deepEqual(result.second, [7, 5]);
  assert.deepEqual(result.third, [7, 5], 'a frame that is not ready leaves the canvas as it was');
});

test('the loop runs once, draws every display frame and stops', async () => {
  const result = await page.evaluate(async () => {
    const player = harness.player(harness.frame([[[9, 9, 9]]]));
    let draws = 0;
    const render = player.renderFrame.bind(player);
    player.renderFrame = () => { draws++; render(); };
    player.stopLoop();
    const stoppedIdle = player._raf;
    // Count display frames alongside, to compare with the loop's draws.
    let frames = 0;
    let counting = true;
    const count = () => { if (counting) { frames++; requestAnimationFrame(count); } };
    requestAnimationFrame(count);
    player.startLoop();
    const firstId = player._raf;
    player.startLoop();
    const secondId = player._raf;
    // A few display frames; a loaded machine may give fewer per second (a
    // minute is only for a page that paints none).
    const until = performance.now() + 60000;
    while (frames < 4 && performance.now() < until) await new Promise((r) => setTimeout(r, 50));
    player.stopLoop();
    counting = false;
    const atStop = draws;
    await new Promise((r) => setTimeout(r, 200));
    return { stoppedIdle, sameId: firstId === secondId, atStop, later: draws, raf: player._raf, frames };
  });
  assert.equal(result.stoppedIdle, null);
  assert.ok(result.sameId, 'a second startLoop keeps the pending request');
  assert.ok(result.atStop >= 2, `the loop drew ${result.atStop} frames`);
  assert.ok(Math.abs(result.atStop - result.frames) <= 1,
    `one draw per display frame (${result.atStop} draws, ${result.frames} frames)`);
  assert.equal(result.later, result.atStop, 'no draw after stopLoop');
  assert.equal(result.raf, null);
});

// Where the web view has requestVideoFrameCallback, the player also counts the
// frames it presents; without it, the paused frame's own key must tell a seek.
async function pausedDraws({ frameCallback }) {
  return page.evaluate(async (frameCallback) => {
    const nextFrames = (n) => new Promise((done) => {
      const step = () => (n-- > 0 ? requestAnimationFrame(step) : done());
      requestAnimationFrame(step);
    });
    const video = document.createElement('video');
    Object.assign(video, { muted: true, playsInline: true, crossOrigin: 'anonymous', preload: 'auto' });
    // Hidden in the page as the application keeps its own.
    video.style.cssText = 'position: absolute; width: 1px; height: 1px; opacity: 0';
    document.body.append(video);
    if (!frameCallback) Object.defineProperty(video, 'requestVideoFrameCallback', { value: undefined });
    video.src = '/clips/red-blue.mp4';
    await new Promise((done, fail) => {
      video.oncanplaythrough = done;
      video.onerror = () => fail(new Error('the clip did not load'));
    });
    const seek = (t) => new Promise((done) => {
      video.addEventListener('seeked', done, { once: true });
      video.currentTime = t;
    });
    await seek(0.5);
    const player = new ZarvelGLPlayer(document.getElementById('gl'), video);
    // What each draw put on the canvas (its centre), read before the web view
    // takes the drawing buffer.
    const draws = [];
    const render = player.renderFrame.bind(player);
    player.renderFrame = () => {
      render();
      const px = new Uint8Array(4);
      const gl = player.gl;
      gl.readPixels(gl.drawingBufferWidth >> 1, gl.drawingBufferHeight >> 1, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
      draws.push([px[0], px[1], px[2]]);
    };
    const uploads = () => draws.length;
    const centre = () => draws[draws.length - 1];
    player.setParams({ brightness: 0, contrast: 1, gamma: 1, saturation: 1, vibrance: 0, temperature: 0,
      shadowRgb: [0, 0, 0], highlightRgb: [0, 0, 0], sharpness: 0 });
    player.startLoop();
    await nextFrames(3);
    const paused = { first: centre(), before: uploads() };
    await nextFrames(8);
    paused.after = uploads();

    // A setting changed while paused reaches the canvas at once.
    player.setParams({ ...player.params, saturation: 0 });
    const grey = centre();
    await nextFrames(2);
    player.setShowOriginal(true);
    const original = centre();
    player.setShowOriginal(false);
    player.setParams({ ...player.params, saturation: 1 });

    // A seek while paused: the new frame is drawn on a following display frame.
    await seek(1.5);
    await nextFrames(2);
    const seeked = centre();

    // The loop started again (the preview shown again) draws the paused frame once.
    player.stopLoop();
    const stopped = uploads();
    player.startLoop();
    await nextFrames(3);
    const restarted = uploads() - stopped;
    player.stopLoop();
    video.remove();
    return { paused, grey, original, seeked, restarted };
  }, frameCallback);
}

test('a paused video is drawn again only when its frame or a setting changes, or the loop restarts', async (t) => {
  for (const frameCallback of [true, false]) {
    await t.test(frameCallback ? 'with the frame callback' : 'without the frame callback', async () => {
      checkPausedDraws(await pausedDraws({ frameCallback }));
    });
  }
});

function checkPausedDraws(result) {
  const [r, g, b] = result.paused.first;
  assert.ok(r > g + 60 && r > b + 60, `the paused red frame is drawn (${result.paused.first})`);
  assert.equal(result.paused.after, result.paused.before,
    'eight display frames of an unchanged paused frame upload nothing again');
  const [gr, gg, gb] = result.grey;
  assert.ok(Math.max(gr, gg, gb) - Math.min(gr, gg, gb) <= 2, `saturation 0 shows grey at once (${result.grey})`);
  assert.ok(result.original[0] > result.original[2] + 60, `show-original shows the red source at once (${result.original})`);
  const [sr, sg, sb] = result.seeked;
  assert.ok(sb > sr + 60 && sb > sg + 40, `the frame after the seek (blue) is drawn (${result.seeked})`);
  assert.equal(result.restarted, 1, 'a restarted loop draws the paused frame once');
}

test('without WebGL2 the player exists, every call works and nothing is drawn', async () => {
  const nogl = await launchBrowser(['--disable-webgl2']);
  try {
    const p = await nogl.browser.newPage();
    const errors = [];
    p.on('pageerror', (e) => errors.push(String(e)));
    await p.goto(`${server.origin}/fixtures/player.html`);
    const result = await p.evaluate(async () => {
      const player = harness.player(harness.frame([[[200, 10, 10]]]));
      player.setParams({ temperature: 0.2 });
      player.setSplit(true, 0.4);
      player.setShowOriginal(true);
      player.renderFrame();
      player.startLoop();
      await new Promise((r) => setTimeout(r, 100));
      player.stopLoop();
      return { gl: player.gl, width: player.canvas.width, height: player.canvas.height, raf: player._raf };
    });
    assert.equal(result.gl, null);
    assert.deepEqual([result.width, result.height], [300, 150], 'the canvas keeps its default size: nothing drawn');
    assert.equal(result.raf, null);
    assert.deepEqual(errors, []);
  } finally {
    await nogl.close();
  }
});
