// The stage shows the current clip's picture or none: a clip that cannot be
// shown (its load and its preview copy both fail) leaves the stage as it is
// before any picture, never with the picture of the clip shown before it,
// and so does a clip that is still loading (or never answers); its transport
// never shows the length of the clip before it either.
// The real back end answers; the stage is compared as the user sees it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { artifactPath } from './support.mjs';
import { openHostPage, importFromHome, textOf, recordCommands, callsOf } from './host.mjs';
import { makeClip, tempFolder } from './clips.mjs';

let opened;
let page;
let tmp;

before(async () => {
  tmp = tempFolder('zarvel-page-stage-');
  const dir = tmp.sub('cartelas');
  // Listed by name: an empty file, a test card, a file no decoder reads.
  writeFileSync(path.join(dir, '01 vazio.mp4'), '');
  makeClip(dir, '02 cartela.mp4', { size: '640x360' });
  writeFileSync(path.join(dir, '03 ilegivel.mp4'), Buffer.alloc(64 * 1024, 0x5a));
  opened = await openHostPage({ width: 1240, height: 800 });
  page = opened.page;
  await recordCommands(page);
  await importFromHome(opened.host, page, dir);
});

after(async () => {
  await opened?.close();
  tmp?.cleanup();
});

// Two display frames: the player's loop has had its turn since the call.
const twoFrames = () => page.evaluate(() => new Promise((done) =>
  requestAnimationFrame(() => requestAnimationFrame(done))));

// The stage box as on screen, a PNG in base64.
async function stageShot(name) {
  const png = await page.locator('#player-stage').screenshot({ path: artifactPath(`stage-${name}.png`) });
  return png.toString('base64');
}

// Counts pixels of stage shots (PNG in base64, decoded by the browser):
// "differing", those of two shots that differ by more than a rounding step
// (every pixel when their sizes differ); "red", those of one shot that are
// clearly red.
function countPixels(kind, ...shots) {
  return page.evaluate(async ([kind, shots]) => {
    const decode = async (base64) => {
      const image = new Image();
      image.src = 'data:image/png;base64,' + base64;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      return context.getImageData(0, 0, image.width, image.height);
    };
    const [x, y] = await Promise.all(shots.map(decode));
    let count = 0;
    if (kind === 'red') {
      for (let i = 0; i < x.data.length; i += 4) {
        if (x.data[i] > x.data[i + 1] + 60 && x.data[i] > x.data[i + 2] + 60) count += 1;
      }
      return count;
    }
    if (x.width !== y.width || x.height !== y.height) return Math.max(x.data.length, y.data.length) / 4;
    for (let i = 0; i < x.data.length; i += 4) {
      if ([0, 1, 2].some((c) => Math.abs(x.data[i + c] - y.data[i + c]) > 8)) count += 1;
    }
    return count;
  }, [kind, shots]);
}
const differingPixels = (a, b) => countPixels('differing', a, b);
const redPixels = (shot) => countPixels('red', shot);

// Waits until the clip on the stage has failed for good: the web view gave
// up on it, and its preview copy failed (now, or earlier in this import).
async function waitForUnshowable(name) {
  await page.waitForFunction((name) => {
    const video = document.getElementById('source-video');
    return document.getElementById('current-video-name').textContent.endsWith(' · ' + name)
      && video.error !== null
      && document.getElementById('proxy-loading').classList.contains('hidden')
      && /^Prévia indisponível neste codec \(.+\)\. A exportação funciona normalmente\.$/
        .test(document.getElementById('auto-analysis-text').textContent);
  }, name, { timeout: 120000 });
  await twoFrames();
}

// Waits until the test card is drawn on the stage.
async function waitForCard() {
  await page.waitForFunction(() => {
    const video = document.getElementById('source-video');
    return document.getElementById('current-video-name').textContent.endsWith(' · 02 cartela.mp4')
      && video.readyState >= 2 && glPlayer.canvas.width === 640;
  }, null, { timeout: 120000 });
  await twoFrames();
}

test('a clip that cannot be shown leaves the stage empty, not with the clip before it', async (t) => {
  // The first clip fails before anything was ever drawn: the empty stage.
  await waitForUnshowable('01 vazio.mp4');
  const empty = await stageShot('empty');

  const cases = [
    { name: 'a clip whose load and copy fail now', button: '#btn-next-video', clip: '03 ilegivel.mp4' },
    { name: 'a clip whose copy failed before', button: '#btn-prev-video', clip: '01 vazio.mp4' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await page.click(c.button);
      await waitForCard();
      const card = await stageShot('card');
      assert.ok(await differingPixels(empty, card) > 10000, 'the card is on the stage');
      assert.equal(await textOf(page, 'time-total'), '00:02', "the card's length");

      await page.click(c.button);
      await waitForUnshowable(c.clip);
      const after = await stageShot(c.clip.replace(/\W+/g, '-'));
      assert.equal(await differingPixels(empty, after), 0, `${c.clip}: the stage is the empty stage`);
      // Nothing reads a length from it: the transport shows none, not the card's.
      assert.deepEqual(await page.evaluate(() => ['time-current', 'time-total', 'seek-bar'].map((id) => {
        const element = document.getElementById(id);
        return id === 'seek-bar' ? element.value : element.textContent;
      })), ['00:00', '00:00', '0'], `${c.clip}: the transport`);
    });
  }
  const asked = (await callsOf(page, 'prepare_preview_proxy')).map((call) => call.args.id);
  assert.deepEqual(asked, ['v0001', 'v0003'], 'one copy asked for per clip that fails');
  assert.equal(await textOf(page, 'current-video-name'), '1/3 · 01 vazio.mp4');
});

test('switching to a clip whose source never answers takes the clip before it off the stage at once', async () => {
  const dir = tmp.sub('parado');
  makeClip(dir, '01 vermelho.mp4', { source: 'color=c=0xC03030', size: '640x360' });
  makeClip(dir, '02 parado.mp4', { size: '640x360' });
  // The second clip's address is taken and never answered, as a source that
  // stalls without an error.
  await page.route((url) => url.pathname === '/video/v0002', () => {});
  await opened.host.pick(dir);
  await page.click('#btn-change-folder');
  await page.waitForFunction(() => {
    const video = document.getElementById('source-video');
    return document.getElementById('current-video-name').textContent === '1/2 · 01 vermelho.mp4'
      && !document.getElementById('btn-change-folder').disabled
      && video.readyState >= 2 && glPlayer.canvas.width === 640;
  }, null, { timeout: 120000 });
  await twoFrames();
  assert.ok(await redPixels(await stageShot('red')) > 10000, 'the red clip is on the stage');

  await page.click('#btn-next-video');
  await twoFrames();
  const shot = await stageShot('stalled');
  const video = await page.evaluate(() => {
    const v = document.getElementById('source-video');
    return { name: document.getElementById('current-video-name').textContent, ready: v.readyState, error: v.error };
  });
  assert.deepEqual(video, { name: '2/2 · 02 parado.mp4', ready: 0, error: null }, 'the new clip is still loading');
  assert.equal(await redPixels(shot), 0, 'nothing of the red clip on the stage');
});
