// The export and done views against scripted batch events in the orders the
// back end can send them: a batch the page did not start (it was loaded again
// while the batch ran, shown from the back end's answer or its progress), the page's own start beside an earlier batch's last
// events, the folder the done view opens, and both sizes of the done view at
// the smallest window. Commands wait until the test answers them.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startStaticServer, standardMounts, artifactPath } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

let chrome;
let server;
let page;

before(async () => {
  server = await startStaticServer(standardMounts());
  chrome = await launchBrowser();
});

after(async () => {
  await chrome?.close();
  await server?.close();
});

beforeEach(async () => {
  page = await chrome.browser.newPage({ viewport: { width: 980, height: 660 } });
  page.on('pageerror', (error) => console.error('page error:', error.message));
  await page.addInitScript({ path: path.join(here, 'fixtures', 'scripted-shell.js') });
  // The folder picker waits for the test's answer too.
  await page.addInitScript(() => {
    window.__pickers = [];
    window.__ZARVEL__.dialog.open = (options) => new Promise((resolve) => window.__pickers.push({ options, resolve }));
  });
  await page.goto(`${server.origin}/ui/index.html`);
  await page.waitForFunction(() => document.getElementById('view-home').classList.contains('active'));
});

afterEach(async () => {
  await page?.close();
});

const emit = (event, payload) => page.evaluate(([e, p]) => __script.emit(e, p), [event, payload]);
const answer = (command, value) => page.evaluate(([c, v]) => __script.answer(c, v), [command, value]);
const callsOf = (command) => page.evaluate((c) => __script.calls.filter((call) => call.command === c), command);
// Lets the page's promise handlers run after a scripted answer.
const settle = () => page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
// Answers the oldest open folder picker.
async function pick(folder) {
  await page.waitForFunction(() => window.__pickers.length > 0);
  await page.evaluate((f) => window.__pickers.shift().resolve(f), folder);
  await settle();
}
const activeView = () => page.evaluate(() => document.querySelector('.view.active').id);
const text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);

function progress(over = {}) {
  return {
    currentIndex: 2, totalFiles: 6, currentFileName: 'prova 3.mp4 (+1 em paralelo)',
    outputFileName: 'zarvel000003.mp4 (+1)', filePercent: 41.6, overallPercent: 38.2, speedLabel: '2.4x',
    encoderLabel: 'x264 (CPU)', inputBytesDone: 0, outputBytesDone: 0,
    stage: 'Preset: Automático · Intensidade 100% · Médio', activeWorkers: 2, ...over,
  };
}

function done(over = {}) {
  return {
    exportedCount: 2, failedCount: 0, cancelled: false, elapsedSec: 12.34, totalInputBytes: 123104051,
    totalOutputBytes: 15938355, destDir: '/home/ana/saida', encoderLabel: 'x264 (CPU)', errors: [],
    slowEnabled: false, slowAppliedCount: 0, slowAlreadyCount: 0, slowLowFpsCount: 0, renamed: [], ...over,
  };
}

const VIDEOS = [1, 2].map((n) => ({
  id: `v000${n}`, path: `/clipes/prova ${n}.mp4`, fileName: `prova ${n}.mp4`, sizeBytes: 1000, width: 320, height: 240,
  outWidth: 320, outHeight: 240, durationSec: 2, fps: 30, hasAudio: false, isHdr: false,
  streamUrl: `http://127.0.0.1:9/video/v000${n}`, alreadySlow: false, slowNote: '', slowSource: '',
  slowStatus: 'lowFps', slowOutFps: 30,
}));

// Imports VIDEOS through the home view's button; ends on the preview.
async function importVideos() {
  await page.click('#btn-pick-source');
  await pick('/clipes');
  await answer('scan_folder', VIDEOS);
  // The import ends once the first clip's analysis is in.
  await page.waitForFunction(() => __script.waiting('analyze_video') === 1);
  await answer('analyze_video', { params: {}, summary: 'luz normal' });
  await page.waitForFunction(() => document.getElementById('view-preview').classList.contains('active')
    && !document.getElementById('btn-start-export').disabled);
}

// What the export view shows, and whether its cancel button does.
const exportView = () => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    counter: $('exp-counter').textContent, overall: $('exp-overall-pct').textContent,
    bar: $('bar-overall').style.width, file: $('exp-current-name').textContent, speed: $('exp-speed').textContent,
    saved: $('exp-saved').textContent, badge: $('export-encoder-badge').textContent,
    cancel: $('btn-cancel-export').checkVisibility(),
  };
});

test('a batch the page did not start shows its export view from its first progress; the done view follows', async () => {
  await emit('batch-progress', progress());
  assert.equal(await activeView(), 'view-export');
  assert.deepEqual(await exportView(), {
    counter: '2 / 6', overall: '38%', bar: '38.2%', file: 'prova 3.mp4 (+1 em paralelo)', speed: '2.4x',
    saved: '—', badge: 'x264 (CPU)', cancel: true,
  });
  await page.screenshot({ path: artifactPath('export-followed-batch.png') });

  await page.click('#btn-cancel-export');
  assert.equal((await callsOf('cancel_batch_export')).length, 1);
  await emit('batch-done', done({ cancelled: true, destDir: '/home/ana/antes' }));
  assert.equal(await activeView(), 'view-done');
  assert.equal(await text('done-title'), 'Exportação cancelada');

  // Nothing was imported on this page: back to the filters means the home view.
  await page.click('#btn-back-preview');
  assert.equal(await activeView(), 'view-home');

  // Another batch's progress after a done view: its own view, without the
  // counts of the batch shown before it.
  await emit('batch-progress', progress({ inputBytesDone: 2000, outputBytesDone: 500 }));
  assert.equal((await exportView()).saved, '-75% (0.0 MB)');
  await emit('batch-done', done());
  await emit('batch-progress', progress({ currentIndex: 0, totalFiles: 3, overallPercent: 0 }));
  assert.equal(await activeView(), 'view-export');
  assert.deepEqual(await exportView(), {
    counter: '0 / 3', overall: '0%', bar: '0%', file: 'prova 3.mp4 (+1 em paralelo)', speed: '2.4x',
    saved: '—', badge: 'x264 (CPU)', cancel: true,
  });
});

test("a page loaded during a batch shows it from the back end's answer; an answer older than a batch's end is asked again", async () => {
  // The page's question about the running batch waits for the test's answer.
  await page.addInitScript(() => { delete window.__script.ready.running_batch_export; });
  const reload = async () => {
    await page.reload();
    await page.waitForFunction(() => __script.waiting('running_batch_export') === 1);
  };

  // No progress sent yet: its size and its slow switch.
  await reload();
  await answer('running_batch_export', { totalFiles: 2, slowAll: true, progress: null });
  await settle();
  assert.equal(await activeView(), 'view-export');
  assert.deepEqual(await exportView(), {
    counter: '0 / 2', overall: '0%', bar: '0%', file: 'Preparando...', speed: 'Iniciando...', saved: '—',
    badge: 'Detectando GPU...', cancel: true,
  });
  assert.equal(await text('export-stage-sub'), '1080p · Proporção original · Sem áudio · Slow-motion 50%');

  // With its last progress: the view as that progress left it.
  await reload();
  await answer('running_batch_export', { totalFiles: 6, slowAll: false, progress: progress() });
  await settle();
  assert.equal(await activeView(), 'view-export');
  assert.equal((await exportView()).counter, '2 / 6');

  // The batch ends while the answer travels: the page asks again.
  await reload();
  await emit('batch-done', done());
  await answer('running_batch_export', { totalFiles: 6, slowAll: false, progress: progress() });
  await page.waitForFunction(() => __script.waiting('running_batch_export') === 1);
  await answer('running_batch_export', null);
  await settle();
  assert.equal(await activeView(), 'view-done', 'the batch that ended, not its export view');
  assert.equal(await page.evaluate(() => __script.count('running_batch_export')), 2);
});

test('a destination picker still open when a batch shows itself starts nothing', async () => {
  await importVideos();
  await page.click('#btn-start-export');
  await page.waitForFunction(() => window.__pickers.length > 0);
  await emit('batch-progress', progress());
  await pick('/home/ana/outra');
  assert.equal(await activeView(), 'view-export');
  assert.deepEqual(await callsOf('start_batch_export'), [], 'no start that would cancel the batch shown');
  assert.equal(await page.evaluate(() => state.destDir), '');
});

test('a scan that answers while a batch shows keeps the batch view; the done view leads to the new clips', async () => {
  await page.click('#btn-pick-source');
  await pick('/clipes');
  await emit('batch-progress', progress());
  await answer('scan_folder', VIDEOS);
  // The import's first clip is on the stage.
  await page.waitForFunction(() => /importacao=[^&]*-1$/.test(document.getElementById('source-video').src));
  assert.equal(await activeView(), 'view-export');
  assert.equal(await page.evaluate(() => document.getElementById('source-video').paused), true,
    'the new clip waits paused out of sight');
  await emit('batch-done', done());
  await page.click('#btn-back-preview');
  assert.equal(await activeView(), 'view-preview');
  assert.equal(await text('current-video-name'), '1/2 · prova 1.mp4');
});

test("the page's own batch keeps its view through an earlier batch's last events; the done view opens its batch's folder", async () => {
  await importVideos();
  await page.click('#btn-start-export');
  await pick('/home/ana/nova');
  assert.equal(await activeView(), 'view-export');
  const [start] = await callsOf('start_batch_export');
  assert.equal(start.args.req.destDir, '/home/ana/nova');
  await answer('start_batch_export', null);

  // The batch that ran before, asked to stop by this start: its late
  // progress, then its cancelled end.
  await emit('batch-progress', progress());
  await emit('batch-done', done({ cancelled: true, exportedCount: 2, destDir: '/home/ana/antes' }));
  assert.equal(await activeView(), 'view-export', "the earlier batch's end does not replace the view");
  await emit('batch-progress', progress({ currentIndex: 1, totalFiles: 2 }));
  assert.equal((await exportView()).counter, '1 / 2');

  // A batch that ended on its own just as the new one started is shown, and
  // its button opens its own folder, not the one just chosen.
  await emit('batch-done', done({ destDir: '/home/ana/antes' }));
  assert.equal(await activeView(), 'view-done');
  assert.equal(await text('done-subtitle'), 'x264 (CPU) · Salvo em /home/ana/antes');
  await page.click('#btn-open-dest');

  // The page's own batch goes on: its view again, and its end.
  await emit('batch-progress', progress({ currentIndex: 1, totalFiles: 2 }));
  assert.equal(await activeView(), 'view-export');
  await page.click('#btn-cancel-export');
  await emit('batch-done', done({ cancelled: true, exportedCount: 1, destDir: '/home/ana/nova' }));
  assert.equal(await activeView(), 'view-done');
  assert.equal(await text('done-title'), 'Exportação cancelada');
  await page.click('#btn-open-dest');
  assert.deepEqual((await callsOf('open_folder')).map((call) => call.args.path), ['/home/ana/antes', '/home/ana/nova']);
});

test('the done view shows both sizes whole at the smallest window', async () => {
  const MB = 1024 ** 2;
  const GB = 1024 ** 3;
  const cases = [
    { input: 117.4 * MB, output: 15.2 * MB, shown: '117.4 MB → 15.2 MB' },
    { input: 1023.9 * MB, output: 1023.9 * MB, shown: '1023.9 MB → 1023.9 MB' },
    { input: 1234.56 * GB, output: 999.99 * GB, shown: '1234.56 GB → 999.99 GB' },
  ];
  for (const c of cases) {
    await emit('batch-done', done({ totalInputBytes: c.input, totalOutputBytes: c.output,
      errors: ['prova 9.mp4: erro ao salvar arquivo (No space left on device)'] }));
    const facts = await page.evaluate(() => {
      const box = document.getElementById('done-size');
      const inner = box.getBoundingClientRect();
      const view = document.getElementById('view-done');
      return {
        text: box.textContent,
        // Every piece of the value inside its box, none of it cut.
        whole: box.scrollWidth <= box.clientWidth
          && [...box.children].every((part) => {
            const r = part.getBoundingClientRect();
            return r.left >= inner.left - 0.5 && r.right <= inner.right + 0.5 && part.scrollWidth <= Math.ceil(r.width);
          }),
        // In the value's own type, not the caption's.
        look: [...box.children].every((part) => getComputedStyle(part).font === getComputedStyle(box).font
          && getComputedStyle(part).color === getComputedStyle(box).color),
        fits: view.scrollHeight <= view.clientHeight + 1,
      };
    });
    assert.deepEqual(facts, { text: c.shown, whole: true, look: true, fits: true }, c.shown);
  }
  await page.screenshot({ path: artifactPath('done-sizes-980x660.png') });
});

test('the done view lists the clips saved under another number after the failed ones', async () => {
  const doneLines = () => page.evaluate(() => {
    const list = document.getElementById('done-errors');
    return { shown: list.checkVisibility(), lines: [...list.children].map((line) => line.textContent) };
  });
  const renamed = 'prova 1.mp4: salvo como zarvel000004.mp4 (zarvel000002.mp4 já existia)';
  await emit('batch-done', done({ renamed: [renamed] }));
  assert.equal(await activeView(), 'view-done');
  assert.equal(await text('done-title'), 'Lote exportado com sucesso');
  assert.deepEqual(await doneLines(), { shown: true, lines: [renamed] });

  const failed = 'prova 2.mp4: erro durante a codificação (Invalid data found when processing input)';
  await emit('batch-done', done({ exportedCount: 1, failedCount: 1, errors: [failed], renamed: [renamed] }));
  assert.deepEqual(await doneLines(), { shown: true, lines: [failed, renamed] });
  await page.screenshot({ path: artifactPath('done-renamed.png') });

  await emit('batch-done', done());
  assert.deepEqual(await doneLines(), { shown: false, lines: [] });
});
