// The page with the real back end: import through the folder picker, the
// graded preview and its controls, slow-motion texts, real batches with
// progress, cancel and failures, and preview copies of clips the browser
// cannot decode. Clips are generated with ffmpeg; Chromium plays them from the
// real media server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, artifactPath } from './support.mjs';
import { startHost, recordCommands, callsOf } from './host.mjs';
import { makeClip, tempFolder, PRORES } from './clips.mjs';

let chrome;
let host;
let page;
let tmp;
const folders = {};
const MARKUP_NAME = '<img src=x onerror="window.__pwned=1"> & <b>negrito.mp4';

before(async () => {
  tmp = tempFolder('zarvel-page-flow-');
  const a = (folders.main = tmp.sub('treino'));
  makeClip(a, '01 vermelho.mp4', { source: 'color=c=0xC03030' });
  makeClip(a, '02 escuro.mp4', { source: 'color=c=0x141414' });
  makeClip(a, '03 rapido.mp4', { rate: '120000/1001' });
  makeClip(a, '04 cinquenta.mp4', { rate: '50' });
  makeClip(a, MARKUP_NAME, { source: 'color=c=0xC03030' });
  folders.empty = tmp.sub('vazia');
  writeFileSync(path.join(folders.empty, 'leia-me.txt'), 'nada');
  const c = (folders.codec = tmp.sub('codec'));
  makeClip(c, '01 prores.mov', { source: 'color=c=0x3050C0', codec: PRORES });
  makeClip(c, '02 prores sumido.mov', { codec: PRORES });
  const l = (folders.long = tmp.sub('longos'));
  for (const n of [1, 2, 3]) makeClip(l, `longo ${n}.mp4`, { size: '1280x720', seconds: 20 });
  folders.blocker = path.join(tmp.dir, 'arquivo.txt');
  writeFileSync(folders.blocker, 'não é pasta');

  host = await startHost();
  chrome = await launchBrowser();
  page = await chrome.browser.newPage({ viewport: { width: 1240, height: 800 } });
  page.on('pageerror', (error) => console.error('page error:', error.message));
  await page.goto(host.url);
  await page.waitForFunction(() => document.querySelectorAll('#preset-grid .preset-card').length === 8);
  await recordCommands(page, { open_folder: null });
});

after(async () => {
  await chrome?.close();
  await host?.close();
  tmp?.cleanup();
});

const text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const shown = (id) => page.evaluate((i) => !document.getElementById(i).classList.contains('hidden'), id);
const activeView = () => page.evaluate(() => document.querySelector('.view.active')?.id);
const current = () => page.evaluate(() => ({ index: state.currentIndex, id: state.videos[state.currentIndex]?.id }));

// Waits until the stage's video has a frame and the player has drawn it.
async function waitForFrame() {
  await page.waitForFunction(() => {
    const v = document.getElementById('source-video');
    return v.readyState >= 2 && v.videoWidth > 0;
  }, null, { timeout: 120000 });
}

// The colour the player draws at a fraction of the picture's width, read back
// from the GPU right after drawing. A playing clip can lack a current frame
// for a moment (long on a loaded machine), when the player draws nothing and
// the read gives the cleared buffer: draw once the video holds a frame.
async function drawnPixel(fx = 0.5, fy = 0.5) {
  return page.evaluate(async ([fx, fy]) => {
    const video = glPlayer.video;
    while (video.readyState < 2 || video.seeking || !video.videoWidth) {
      await new Promise((done) => setTimeout(done, 20));
    }
    glPlayer.renderFrame();
    const gl = glPlayer.gl;
    const x = Math.floor(gl.drawingBufferWidth * fx);
    const y = Math.floor(gl.drawingBufferHeight * (1 - fy));
    const px = new Uint8Array(4);
    gl.readPixels(x, y, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
    return [px[0], px[1], px[2]];
  }, [fx, fy]);
}
// The first pixel that satisfies `wanted` within `ms`, or the last one read:
// on a loaded machine the decoder may hand over its first frame late.
async function pixelWhen(wanted, ms = 60000) {
  const until = Date.now() + ms;
  let px = await drawnPixel();
  while (!wanted(px) && Date.now() < until) {
    await new Promise((done) => setTimeout(done, 100));
    px = await drawnPixel();
  }
  return px;
}
const isGrey = ([r, g, b]) => Math.abs(r - g) < 8 && Math.abs(g - b) < 8;
const isRed = ([r, g, b]) => r > g + 60 && r > b + 60;

test('after start-up only the home view shows and takes input; the preview view stays out of sight and focus', async () => {
  // Past the display frames after the presets, when the page lays the preview
  // view out once in advance.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 0)))));
  const facts = await page.evaluate(() => {
    const pick = document.getElementById('btn-pick-source').getBoundingClientRect();
    const slider = document.getElementById('slider-intensity');
    slider.focus();
    return {
      shown: [...document.querySelectorAll('.view')].filter((v) => getComputedStyle(v).display !== 'none').map((v) => v.id),
      previewBoxes: [...document.querySelectorAll('#view-preview *')].filter((e) => e.getClientRects().length > 0).length,
      atPick: document.elementFromPoint(pick.left + pick.width / 2, pick.top + pick.height / 2)?.closest('button')?.id,
      sliderFocused: document.activeElement === slider,
    };
  });
  assert.deepEqual(facts.shown, ['view-home']);
  assert.equal(facts.previewBoxes, 0);
  assert.equal(facts.atPick, 'btn-pick-source');
  assert.equal(facts.sliderFocused, false);
});

test('import: a cancelled picker and a failed scan change nothing; a folder opens the preview', async () => {
  await host.pick(null);
  await page.click('#btn-pick-source');
  await page.waitForFunction(() => !document.getElementById('btn-pick-source').disabled);
  assert.equal(await activeView(), 'view-home');
  assert.equal(await shown('home-error'), false);

  await host.pick(folders.empty);
  await page.click('#btn-pick-source');
  await page.waitForFunction(() => !document.getElementById('home-error').classList.contains('hidden'));
  assert.equal(await text('home-error'), 'Nenhum vídeo encontrado nesta pasta (.mp4, .mov, .m4v, .mkv).');
  assert.equal(await text('btn-pick-source'), 'Importar pasta de vídeos');
  assert.equal(await activeView(), 'view-home');
  await page.screenshot({ path: artifactPath('view-home-error.png') });

  await host.pick(folders.main);
  await page.click('#btn-pick-source');
  // Busy from the picker's answer until the first video's analysis is in.
  await page.waitForFunction(() => document.getElementById('btn-pick-source').textContent === 'Lendo vídeos...');
  await page.waitForFunction(() => document.getElementById('view-preview').classList.contains('active'));
  assert.equal(await shown('home-error'), false);
  assert.equal(await text('batch-count-chip'), '5 vídeos');
  assert.equal(await text('btn-start-export'), 'Exportar 5 vídeos');
  assert.equal(await text('current-video-name'), '1/5 · 01 vermelho.mp4');
  assert.equal(await text('current-video-meta'), '320×240 → 320×240 · 30 fps → 30 fps · 0.0 MB');
  // The flow ends once the first video's analysis has answered.
  await page.waitForFunction(() => !document.getElementById('btn-pick-source').disabled);
  assert.match(await text('auto-analysis-text'), /^Automático: \S/);
  const rows = await page.evaluate(() => [...document.querySelectorAll('#video-list .vrow')].map((r) => ({
    name: r.querySelector('.vrow-name').textContent, fps: r.querySelector('.vrow-sub').textContent,
    active: r.classList.contains('active'), title: r.title })));
  assert.deepEqual(rows.map((r) => r.name), ['1 · 01 vermelho.mp4', '2 · 02 escuro.mp4', '3 · 03 rapido.mp4',
    '4 · 04 cinquenta.mp4', '5 · ' + MARKUP_NAME]);
  assert.deepEqual(rows.map((r) => r.fps), ['30 fps', '30 fps', '119,88 fps', '50 fps', '30 fps']);
  assert.deepEqual(rows.map((r) => r.active), [true, false, false, false, false]);
});

test('a file name holding markup is shown as text', async () => {
  await page.click('#video-list .vrow:nth-child(5)');
  assert.equal(await text('current-video-name'), '5/5 · ' + MARKUP_NAME);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#video-list img, #video-list b, .stage-header img').length), 0);
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  await page.click('#video-list .vrow:nth-child(1)');
  await page.waitForFunction(() => state.autoCache.has(state.videos[0].id));
});

test('look cards and the analysis line', async () => {
  const presets = await page.evaluate(() => window.__ZARVEL__.invoke('get_presets'));
  const cards = await page.evaluate(() => [...document.querySelectorAll('#preset-grid .preset-card')].map((c) => ({
    name: c.querySelector('.p-name').textContent, tag: c.querySelector('.p-tag').textContent,
    title: c.title, selected: c.classList.contains('selected') })));
  assert.deepEqual(cards, presets.map((p, i) => ({ name: p.name, tag: p.tag, title: p.description, selected: i === 0 })));

  const look = presets.find((p) => p.params.saturation === 0);
  assert.ok(look, 'the catalogue has a black-and-white look');
  await page.click(`#preset-grid .preset-card:nth-child(${presets.indexOf(look) + 1})`);
  assert.equal(await text('auto-analysis-text'), `${look.name}: ${look.description}`);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.preset-card.selected .p-name')].map((c) => c.textContent)), [look.name]);

  await page.click('#preset-grid .preset-card:nth-child(1)');
  const summary = await page.evaluate(() => state.autoCache.get(state.videos[0].id).summary);
  assert.equal(await text('auto-analysis-text'), 'Automático: ' + summary);
});

test('intensity and sharpening reach the player and the picture', async () => {
  await waitForFrame();
  const presets = await page.evaluate(() => state.presets);
  const bw = presets.findIndex((p) => p.params.saturation === 0);
  await page.click(`#preset-grid .preset-card:nth-child(${bw + 1})`);
  const look = presets[bw].params;
  let params = await page.evaluate(() => glPlayer.params);
  assert.equal(params.saturation, 0);
  assert.ok(Math.abs(params.contrast - look.contrast) < 1e-6);
  assert.equal(params.sharpness, 0.8);
  assert.ok(isGrey(await drawnPixel()), 'the black-and-white look greys the red clip');

  await page.locator('#slider-intensity').fill('0');
  assert.equal(await text('intensity-val'), '0%');
  params = await page.evaluate(() => glPlayer.params);
  assert.deepEqual(params, { brightness: 0, contrast: 1, gamma: 1, saturation: 1, vibrance: 0, temperature: 0,
    shadowRgb: [0, 0, 0], highlightRgb: [0, 0, 0], sharpness: 0.8 });
  assert.ok(isRed(await drawnPixel()), 'intensity 0 shows the clip as it is');

  await page.locator('#slider-intensity').fill('40');
  params = await page.evaluate(() => glPlayer.params);
  assert.ok(Math.abs(params.saturation - 0.6) < 1e-6, `saturation at 40 %: ${params.saturation}`);
  assert.ok(Math.abs(params.contrast - (1 + (look.contrast - 1) * 0.4)) < 1e-6);

  for (const [label, amount] of [['Forte', 1.25], ['Off', 0], ['Suave', 0.45], ['Precisa', 0.8]]) {
    await page.click(`#sharpness-group .seg:text-is("${label}")`);
    assert.equal((await page.evaluate(() => glPlayer.params)).sharpness, amount, label);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#sharpness-group .seg.active')].map((s) => s.textContent)), [label]);
  }
  await page.click('#size-mode-group .seg:text-is("Alto")');
  assert.equal(await text('out-size-hint'), 'Alto (máxima fidelidade)');
  await page.locator('#slider-intensity').fill('100');
  assert.ok(isGrey(await drawnPixel()));
});

test('the before/after divider and holding the original', async () => {
  await page.click('#btn-split-toggle');
  assert.equal(await shown('split-overlay'), true);
  assert.equal(await page.evaluate(() => document.getElementById('btn-split-toggle').classList.contains('active')), true);
  const box = await page.locator('#gl-canvas').boundingBox();
  const y = box.y + box.height / 2;

  await page.mouse.move(box.x + box.width * 0.7, y);
  await page.mouse.down();
  assert.ok(Math.abs((await page.evaluate(() => state.splitPos)) - 0.7) < 0.01);
  await page.mouse.move(box.x - 200, y);
  assert.equal(await page.evaluate(() => state.splitPos), 0.05);
  await page.mouse.move(box.x + box.width + 200, y);
  assert.equal(await page.evaluate(() => state.splitPos), 0.95);
  await page.mouse.move(box.x + box.width * 0.5, y);
  await page.mouse.up();
  await page.mouse.move(box.x + box.width * 0.9, y);
  assert.ok(Math.abs((await page.evaluate(() => state.splitPos)) - 0.5) < 0.01, 'moving after release does not drag');
  // The line stands over the divide in the picture.
  const line = await page.locator('#split-line').boundingBox();
  assert.ok(Math.abs(line.x + line.width / 2 - (box.x + box.width / 2)) < 3);
  assert.deepEqual(await page.evaluate(() => [glPlayer.splitEnabled, glPlayer.splitPos]), [true, 0.5]);
  assert.ok(isRed(await drawnPixel(0.25)), 'left of the divide: the original');
  assert.ok(isGrey(await drawnPixel(0.75)), 'right of the divide: the grade');
  await page.screenshot({ path: artifactPath('view-preview-split.png') });

  await page.click('#btn-split-toggle');
  assert.equal(await shown('split-overlay'), false);
  assert.equal(await page.evaluate(() => glPlayer.splitEnabled), false);

  const hold = await page.locator('#btn-hold-original').boundingBox();
  await page.mouse.move(hold.x + 5, hold.y + 5);
  await page.mouse.down();
  assert.equal(await shown('original-pill'), true);
  assert.ok(isRed(await drawnPixel(0.75)), 'held: the original everywhere');
  await page.mouse.move(hold.x - 30, hold.y - 30);
  assert.equal(await shown('original-pill'), false, 'leaving the button ends the hold');
  await page.mouse.up();
  assert.equal(await page.evaluate(() => glPlayer.showOriginal), false);

  await page.keyboard.down('b');
  assert.equal(await page.evaluate(() => glPlayer.showOriginal), true);
  await page.keyboard.down('b');
  await page.keyboard.up('b');
  assert.equal(await page.evaluate(() => glPlayer.showOriginal), false);
  assert.equal(await shown('original-pill'), false);
});

test('a held B: the original while held, the grade right at release, one switch each way', async () => {
  await page.evaluate(() => {
    window.__originalCalls = [];
    const real = glPlayer.setShowOriginal.bind(glPlayer);
    glPlayer.setShowOriginal = (on) => {
      window.__originalCalls.push(on);
      real(on);
    };
  });
  try {
    // The first keydown, then the keyboard's auto-repeat (repeat: true).
    for (let i = 0; i < 12; i += 1) await page.keyboard.down('b');
    assert.equal(await shown('original-pill'), true);
    assert.ok(isRed(await drawnPixel()), 'held: the original');
    await page.keyboard.up('b');
    assert.equal(await shown('original-pill'), false);
    assert.ok(isGrey(await drawnPixel()), 'released: the grade');
    assert.deepEqual(await page.evaluate(() => window.__originalCalls), [true, false]);
  } finally {
    await page.evaluate(() => delete glPlayer.setShowOriginal);
  }
});

test('shortcuts and switching: wrap-around, play/pause, late analyses go nowhere', async () => {
  await page.click('body', { position: { x: 5, y: 300 } });
  await page.keyboard.press('ArrowLeft');
  assert.equal((await current()).index, 4, 'before the first comes the last');
  await page.keyboard.press('ArrowRight');
  assert.equal((await current()).index, 0, 'after the last comes the first');
  await page.click('#btn-next-video');
  await page.click('#btn-prev-video');
  assert.equal((await current()).index, 0);

  await waitForFrame();
  await page.waitForFunction(() => !document.getElementById('source-video').paused);
  await page.keyboard.press('Space');
  assert.equal(await page.evaluate(() => document.getElementById('source-video').paused), true);
  await page.waitForFunction(() => document.getElementById('btn-play').textContent === '▶');
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.getElementById('btn-play').textContent === '❚❚');

  // The dark clip's analysis is still running when the user comes back to
  // the first clip: its late answer is kept but changes neither the line
  // nor the player.
  await page.click('#preset-grid .preset-card:nth-child(1)');
  // The visit above asked for its analysis: let that answer land first, so
  // the only request in flight is the one the next visit makes.
  await page.waitForFunction(() => state.autoCache.has(state.videos[1].id), null, { timeout: 120000 });
  await page.evaluate(() => state.autoCache.delete(state.videos[1].id));
  const firstLine = await text('auto-analysis-text');
  const firstParams = await page.evaluate(() => JSON.stringify(glPlayer.params));
  await page.keyboard.press('ArrowRight');
  assert.equal(await text('auto-analysis-text'), 'Analisando luz e cor deste vídeo...');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await text('auto-analysis-text'), firstLine);
  await page.waitForFunction(() => state.autoCache.has(state.videos[1].id), null, { timeout: 120000 });
  assert.equal(await text('auto-analysis-text'), firstLine);
  assert.equal(await page.evaluate(() => JSON.stringify(glPlayer.params)), firstParams);
  const darkSummary = await page.evaluate(() => state.autoCache.get(state.videos[1].id).summary);
  await page.keyboard.press('ArrowRight');
  assert.equal(await text('auto-analysis-text'), 'Automático: ' + darkSummary, 'coming back uses it at once');
  await page.keyboard.press('ArrowLeft');
});

test('slow motion: tags, texts, playback rate, both switches agree', async () => {
  await page.click('#slow-all');
  assert.equal(await page.evaluate(() => document.getElementById('home-slow-all').checked), true);
  assert.equal(await text('slow-summary'), '1 de 5 com slow');
  assert.equal(await text('out-slow'), '50% em 1 de 5 vídeos');
  assert.equal(await text('out-format'), 'MP4 · 1080p · 30 ou 60 fps');
  assert.equal(await text('badge-spec'), '1080p · Slow 50% · Sem áudio');
  const tags = await page.evaluate(() => [...document.querySelectorAll('#video-list .vrow')].map((r) => {
    const t = r.querySelector('.vtag');
    return { cls: t.className, text: t.textContent, tip: t.title, row: r.title };
  }));
  assert.deepEqual(tags[2], { cls: 'vtag apply', text: 'Slow 50% será aplicado',
    tip: 'Sai a 60 fps e dura o dobro do vídeo original (00:04)', row: '03 rapido.mp4: Slow 50% será aplicado' });
  assert.deepEqual(tags[3], { cls: 'vtag low', text: 'Menos de 59 fps: sem slow',
    tip: 'Este vídeo tem 50 fps; só vídeos de 59 fps ou mais recebem slow', row: '04 cinquenta.mp4: Menos de 59 fps: sem slow' });
  assert.equal(tags[4].row, MARKUP_NAME + ': Menos de 59 fps: sem slow');

  await page.click('#video-list .vrow:nth-child(3)');
  assert.match(await text('current-video-meta'), /^320×240 → 320×240 · 119,88 fps → 60 fps \(slow 50%\) · \d\.\d MB$/);
  assert.equal(await shown('slow-pill'), true);
  assert.equal(await page.evaluate(() => document.getElementById('current-slow-tag').className), 'slow-tag apply');
  await page.waitForFunction(() => document.getElementById('source-video').readyState >= 1);
  assert.equal(await page.evaluate(() => document.getElementById('source-video').playbackRate), 0.5);
  await page.screenshot({ path: artifactPath('view-preview-slow.png') });

  await page.click('#video-list .vrow:nth-child(4)');
  assert.equal(await page.evaluate(() => document.getElementById('source-video').playbackRate), 1);
  assert.equal(await shown('slow-pill'), false);

  await page.click('#slow-all');
  assert.equal(await page.evaluate(() => document.getElementById('home-slow-all').checked), false);
  assert.equal(await text('slow-summary'), 'Desligado');
  assert.equal(await text('out-format'), 'MP4 · 1080p · 30 fps');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#video-list .vtag:not(.hidden)').length), 0);
  await page.click('#video-list .vrow:nth-child(3)');
  assert.equal(await page.evaluate(() => document.getElementById('source-video').playbackRate), 1);
  assert.equal(await page.evaluate(() => document.getElementById('current-slow-tag').className), 'slow-tag hidden');
  await page.click('#slow-all');
  await page.click('#video-list .vrow:nth-child(1)');
});

const exportedFiles = (dir) => (existsSync(dir) ? readdirSync(dir).sort() : []);

test('export: progress and the done view from a real batch; open folder', async () => {
  const dest = path.join(tmp.dir, 'saida');
  await host.pick(dest);
  await page.click('#btn-start-export');
  await page.waitForFunction(() => document.getElementById('view-export').classList.contains('active'));
  await page.waitForFunction(() => /^\d+ \/ 5$/.test(document.getElementById('exp-counter').textContent)
    && document.getElementById('export-encoder-badge').textContent !== 'Detectando GPU...', null, { timeout: 120000 });
  await page.screenshot({ path: artifactPath('view-export.png') });
  await page.waitForFunction(() => document.getElementById('view-done').classList.contains('active'), null, { timeout: 240000 });
  await page.screenshot({ path: artifactPath('view-done.png') });

  assert.equal(await text('done-icon'), '✓');
  assert.equal(await text('done-title'), 'Lote exportado com sucesso');
  assert.equal(await text('done-count'), '5 vídeo(s)');
  assert.match(await text('done-subtitle'), new RegExp(` · Salvo em ${dest.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
  assert.match(await text('done-time'), /^\d+\.\ds$/);
  assert.match(await text('done-size'), /^\d+\.\d MB → \d+\.\d MB$/);
  assert.equal(await text('done-slow-line'),
    'Slow-motion 50%: aplicado em 1 vídeo de 5. 4 vídeos com menos de 59 fps (só exportados).');
  assert.equal(await shown('done-errors'), false);
  assert.deepEqual(exportedFiles(dest), [1, 2, 3, 4, 5].map((n) => `zarvel00000${n}.mp4`));
  const steps = await page.evaluate(() => [...document.querySelectorAll('.stepper .step')].map((s) => s.className));
  assert.deepEqual(steps, ['step done', 'step done', 'step active done']);

  await page.click('#btn-open-dest');
  assert.deepEqual((await callsOf(page, 'open_folder')).map((c) => c.args), [{ path: dest }]);
  // Back to the filters: the same videos, look and settings, the video paused.
  await page.click('#btn-back-preview');
  assert.equal(await activeView(), 'view-preview');
  assert.equal(await page.evaluate(() => document.getElementById('source-video').paused), true);
  assert.equal(await text('batch-count-chip'), '5 vídeos');
});

test('a clip that fails shows its line; the rest is exported and numbered on', async () => {
  const dest = path.join(tmp.dir, 'saida');
  rmSync(path.join(folders.main, MARKUP_NAME));
  await page.click('#slow-all');
  await host.pick(dest);
  await page.click('#btn-start-export');
  await page.waitForFunction(() => document.getElementById('view-done').classList.contains('active'), null, { timeout: 240000 });
  assert.equal(await text('done-icon'), '✓');
  assert.equal(await text('done-title'), 'Lote exportado com sucesso');
  assert.equal(await text('done-count'), '4 vídeo(s)');
  assert.equal(await text('done-slow-line'), 'Slow-motion 50%: desligado.');
  const errors = await page.evaluate(() => [...document.getElementById('done-errors').children].map((e) => e.textContent));
  assert.equal(errors.length, 1);
  assert.ok(errors[0].startsWith(MARKUP_NAME + ': '), errors[0]);
  assert.equal(await shown('done-errors'), true);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#done-errors img, #done-errors b').length), 0);
  // Numbering goes on after the first batch; the failed last clip keeps its
  // number, zarvel000010.mp4, unused.
  assert.deepEqual(exportedFiles(dest), [1, 2, 3, 4, 5, 6, 7, 8, 9].map((n) => `zarvel00000${n}.mp4`));
  await page.screenshot({ path: artifactPath('view-done-errors.png') });

  // Shortcuts do nothing outside the preview.
  await page.click('#btn-new-batch');
  assert.equal(await activeView(), 'view-home');
  const before = await current();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.down('b');
  assert.deepEqual(await current(), before);
  assert.equal(await page.evaluate(() => glPlayer.showOriginal), false);
  await page.keyboard.up('b');
});

test('a batch that exports nothing says so with "!"', async () => {
  await host.pick(folders.main);
  await page.click('#btn-pick-source');
  await page.waitForFunction(() => document.getElementById('view-preview').classList.contains('active') && !document.getElementById('btn-pick-source').disabled);
  await host.pick(path.join(folders.blocker, 'dentro'));
  await page.click('#btn-start-export');
  await page.waitForFunction(() => document.getElementById('view-done').classList.contains('active'), null, { timeout: 120000 });
  assert.equal(await text('done-icon'), '!');
  assert.equal(await text('done-title'), 'Nenhum vídeo foi exportado');
  assert.equal(await text('done-count'), '0 vídeo(s)');
  const errors = await page.evaluate(() => [...document.getElementById('done-errors').children].map((e) => e.textContent));
  assert.equal(errors.length, 1);
  assert.match(errors[0], /^Não foi possível criar pasta de destino: /);
  await page.click('#btn-back-preview');
});

test('cancel: the batch stops and the done view says so', async () => {
  await page.click('#btn-change-folder');
  await host.pick(folders.long);
  await page.waitForFunction(() => document.getElementById('batch-count-chip').textContent === '3 vídeos' && !document.getElementById('btn-change-folder').disabled, null, { timeout: 120000 });
  const dest = path.join(tmp.dir, 'cancelada');
  await host.pick(dest);
  await page.click('#btn-start-export');
  await page.waitForFunction(() => document.getElementById('export-encoder-badge').textContent !== 'Detectando GPU...', null, { timeout: 120000 });
  await page.click('#btn-cancel-export');
  await page.waitForFunction(() => document.getElementById('view-done').classList.contains('active'), null, { timeout: 120000 });
  assert.equal(await text('done-icon'), '!');
  assert.equal(await text('done-title'), 'Exportação cancelada');
  assert.equal(exportedFiles(dest).filter((f) => f.endsWith('.tmp.mp4')).length, 0, 'no partial file left');
  assert.equal((await host.state()).exporting, false);
  await page.click('#btn-back-preview');
});

test('preview copy: a clip the browser cannot decode plays from its copy; a second failure asks for none', async () => {
  await host.pick(folders.codec);
  await page.click('#btn-change-folder');
  await page.waitForFunction(() => document.getElementById('batch-count-chip').textContent === '2 vídeos' && !document.getElementById('btn-change-folder').disabled, null, { timeout: 120000 });
  rmSync(path.join(folders.codec, '02 prores sumido.mov'));
  const ids = await page.evaluate(() => state.videos.map((v) => v.id));

  await page.waitForFunction((id) => state.proxyTried.has(id) && document.getElementById('proxy-loading').classList.contains('hidden'), ids[0], { timeout: 120000 });
  await waitForFrame();
  assert.notEqual(await page.evaluate(() => document.getElementById('source-video').src), await page.evaluate(() => state.videos[0].streamUrl));
  const [r, g, b] = await pixelWhen(([r, g, b]) => b > r + 60 && b > g + 40);
  assert.ok(b > r + 60 && b > g + 40, `the copy shows the blue clip: ${[r, g, b]}`);
  await page.screenshot({ path: artifactPath('view-preview-copy.png') });

  await page.click('#btn-next-video');
  await page.waitForFunction(() => /^Prévia indisponível neste codec \(.+\)\. A exportação funciona normalmente\.$/.test(document.getElementById('auto-analysis-text').textContent), null, { timeout: 120000 });
  await page.click('#btn-prev-video');
  await waitForFrame();
  await page.click('#btn-next-video');
  await page.waitForFunction(() => document.getElementById('source-video').error !== null, null, { timeout: 120000 });
  await page.waitForTimeout(500);
  const asked = (await callsOf(page, 'prepare_preview_proxy')).map((c) => c.args.id);
  assert.deepEqual(asked, ids, 'one copy asked for per video and import');
});

test('an import paints the preview view before the first video loads and is analysed', async () => {
  await page.evaluate(() => {
    // In order: the view turning active, the display frames after it, the
    // video's address being set and the first analysis asked for.
    window.__order = [];
    const log = window.__order;
    showView('home');
    const view = document.getElementById('view-preview');
    new MutationObserver(() => {
      if (view.classList.contains('active') && !log.includes('view')) log.push('view');
    }).observe(view, { attributes: true, attributeFilter: ['class'] });
    new MutationObserver(() => log.push('src')).observe(document.getElementById('source-video'),
      { attributes: true, attributeFilter: ['src'] });
    const frame = () => {
      if (log.includes('view') && !log.includes('frame')) log.push('frame');
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    const shell = window.__ZARVEL__;
    const invoke = shell.invoke;
    shell.invoke = (command, args) => {
      if (command === 'analyze_video') log.push('analysis');
      return invoke(command, args);
    };
  });
  await host.pick(folders.main);
  await page.click('#btn-pick-source');
  await page.waitForFunction(() => window.__order.includes('analysis'), null, { timeout: 30000 });
  const order = await page.evaluate(() => window.__order);
  assert.deepEqual(order.slice(0, 4), ['view', 'frame', 'src', 'analysis'], order.join(', '));
  await page.waitForFunction(() => !document.getElementById('btn-pick-source').disabled, null, { timeout: 30000 });
});
