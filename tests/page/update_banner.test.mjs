// The update banner and the about panel against scripted answers of
// update_check / update_install and scripted events, with the page's clock
// under the test's control (no real waiting for 3.5 s, 1 h or 6 h).
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startStaticServer, standardMounts, artifactPath } from './support.mjs';
import { readBanner, readToast } from './update_view.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const HOUR = 60 * 60 * 1000;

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
  page = await chrome.browser.newPage({ viewport: { width: 1240, height: 800 } });
  // The page's time stands still unless the test moves it. The installed
  // clock runs until it is paused: start it a minute early, so that a loaded
  // machine's slow step between the two calls never passes the pause.
  await page.clock.install({ time: new Date('2026-03-01T09:59:00Z') });
  await page.clock.pauseAt(new Date('2026-03-01T10:00:01Z'));
  await page.addInitScript({ path: path.join(here, 'fixtures', 'scripted-shell.js') });
  await page.goto(`${server.origin}/ui/index.html`);
  await page.waitForFunction(() => document.getElementById('view-home').classList.contains('active'));
});

afterEach(async () => {
  await page?.close();
});

const UPDATE_HOLDS_EXPORT =
  'Uma atualização do Zarvel está sendo instalada. Exporte os vídeos depois que ela terminar.';
const RELEASE = { version: '0.4.0', current: '0.3.4', notes: 'Exportação mais rápida\nSegunda linha', date: '2026-02-28' };

const count = (command) => page.evaluate((c) => __script.count(c), command);
const waiting = (command) => page.evaluate((c) => __script.waiting(c), command);
const answer = (command, value, error) =>
  page.evaluate(([c, v, e]) => __script.answer(c, v, e ?? undefined), [command, value ?? null, error ?? null]);
const emit = (event, payload) => page.evaluate(([e, p]) => __script.emit(e, p), [event, payload]);
// Lets the page's promise handlers run after a scripted answer.
const settle = () => page.evaluate(() => new Promise((r) => queueMicrotask(r)));

const banner = () => readBanner(page);
const toastText = () => readToast(page);

// The 3.5 s check answered with `release`.
async function offer(release = RELEASE) {
  await page.clock.runFor(3500);
  assert.equal(await waiting('update_check'), 1);
  await answer('update_check', release);
  await settle();
}

test('the first check runs 3.5 s after loading and offers the newer release', async () => {
  await page.clock.runFor(3400);
  assert.equal(await count('update_check'), 0, 'no check before 3.5 s');
  await offer();
  const b = await banner();
  assert.equal(b.shown, true);
  assert.equal(b.bold, 'Nova versão 0.4.0 disponível.');
  assert.equal(b.text, 'Nova versão 0.4.0 disponível. Você está na 0.3.4. Deseja atualizar agora?Exportação mais rápida');
  assert.equal(b.small, 'Exportação mais rápida');
  assert.deepEqual([b.track, b.go, b.site, b.later], [false, 'Atualizar agora', false, true]);
  await page.screenshot({ path: artifactPath('update-offer.png') });
});

test('release notes: first line only, trimmed, cut at 160 characters, never markup', async () => {
  const long = 'é'.repeat(170);
  const cases = [
    { notes: `   ${long}   \nmais`, small: 'é'.repeat(160) },
    { notes: '  <img src=x onerror="window.__pwned=1"> <b>negrito</b>  \r\nsegunda', small: '<img src=x onerror="window.__pwned=1"> <b>negrito</b>' },
    { notes: '', small: null },
    { notes: '   \nsó a segunda linha', small: null },
  ];
  await offer({ ...RELEASE, notes: cases[0].notes });
  for (const c of cases) {
    await page.evaluate(() => { checkUpdate(false); });
    await answer('update_check', { ...RELEASE, notes: c.notes });
    await settle();
    assert.equal((await banner()).small, c.small, JSON.stringify(c.notes));
  }
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#upd-msg img, #upd-msg b').length), 0);
});

test('an offer put off stays hidden for the same version, shows for a newer one and after a manual check', async () => {
  await offer();
  await page.click('#upd-later');
  assert.equal((await banner()).shown, false);

  await page.clock.runFor(6 * HOUR);
  await answer('update_check', RELEASE);
  await settle();
  assert.equal((await banner()).shown, false, 'the 6 h check found the same version');

  await page.clock.runFor(6 * HOUR);
  await answer('update_check', { ...RELEASE, version: '0.4.1' });
  await settle();
  let b = await banner();
  assert.equal(b.shown, true);
  assert.equal(b.bold, 'Nova versão 0.4.1 disponível.');

  await page.click('#upd-later');
  await page.click('#btn-about');
  await page.click('#btn-check-update');
  await answer('update_check', { ...RELEASE, version: '0.4.1' });
  await settle();
  b = await banner();
  assert.equal(b.shown, true, 'a manual check offers the put-off version again');
});

test('focus checks: the first focus before 3.5 s checks, and the 3.5 s check waits its turn', async () => {
  await page.evaluate(() => __script.focus());
  assert.equal(await count('update_check'), 1, 'first focus runs a check');
  await page.clock.runFor(3500);
  assert.equal(await count('update_check'), 1, 'the 3.5 s check does nothing while one runs');
  await answer('update_check', null);
  await settle();

  await page.clock.runFor(30 * 60 * 1000);
  await page.evaluate(() => __script.focus());
  assert.equal(await count('update_check'), 1, 'no check within the hour');

  await page.clock.runFor(31 * 60 * 1000);
  await page.evaluate(() => __script.focus());
  assert.equal(await count('update_check'), 2, 'a check once more than an hour has passed');
});

test('a failed check: silent when automatic, a toast when manual', async () => {
  await page.clock.runFor(3500);
  await answer('update_check', null, 'Sem conexão com o servidor de atualizações.');
  await settle();
  assert.equal(await toastText(), null);
  assert.equal((await banner()).shown, false);
  // The failed check did not count as the last success: focus checks again.
  await page.evaluate(() => __script.focus());
  assert.equal(await count('update_check'), 2);
  await answer('update_check', null, 'x');
  await settle();

  await page.click('#btn-about');
  await page.click('#btn-check-update');
  await answer('update_check', null, 'Sem conexão <b>com</b> o servidor.');
  await settle();
  assert.equal(await toastText(), 'Sem conexão <b>com</b> o servidor.');

  await page.click('#btn-check-update');
  await answer('update_check', null);
  await settle();
  assert.equal(await toastText(), 'O Zarvel já está na versão mais recente.');
});

test('download, progress, installation, failure and retry', async () => {
  await offer();
  await page.click('#upd-go');
  assert.equal(await waiting('update_install'), 1);
  let b = await banner();
  assert.equal(b.text, 'Baixando a versão 0.4.0 …');
  assert.deepEqual([b.track, b.fill, b.go, b.later, b.site], [true, '0%', null, false, false]);

  const steps = [
    { payload: { done: 50, total: 200 }, text: 'Baixando a versão 0.4.0 · 25%', fill: '25%' },
    { payload: { done: 199, total: 200 }, text: 'Baixando a versão 0.4.0 · 99%', fill: '99%' },
    { payload: { done: 300, total: 200 }, text: 'Baixando a versão 0.4.0 · 100%', fill: '100%' },
    { payload: { done: 10, total: null }, text: 'Baixando a versão 0.4.0 …', fill: '0%' },
    { payload: null, text: 'Baixando a versão 0.4.0 …', fill: '0%' },
  ];
  for (const s of steps) {
    await emit('update_progress', s.payload);
    const now = await banner();
    assert.equal(now.text, s.text, JSON.stringify(s.payload));
    assert.equal(now.fill, s.fill, JSON.stringify(s.payload));
  }

  // A manual check during the download does nothing and says nothing.
  await page.click('#btn-about');
  await page.click('#btn-check-update');
  assert.equal(await count('update_check'), 1);
  assert.equal(await toastText(), null);
  await page.keyboard.press('Escape');

  await emit('update_installing', null);
  b = await banner();
  assert.equal(b.text, 'Instalando a versão 0.4.0. O Zarvel vai fechar e abrir sozinho em instantes.');
  assert.deepEqual([b.track, b.fill, b.go, b.later], [true, '100%', null, false]);

  await answer('update_install', null, 'Falha ao verificar a assinatura <do pacote>.');
  await settle();
  b = await banner();
  assert.equal(b.bold, 'Atualização interrompida.');
  assert.equal(b.text, 'Atualização interrompida. Falha ao verificar a assinatura <do pacote>.');
  assert.deepEqual([b.track, b.go, b.site, b.later], [false, 'Tentar de novo', true, true]);
  await page.screenshot({ path: artifactPath('update-error.png') });

  // A check that finds a release keeps the failure and its retry.
  await page.evaluate(() => { checkUpdate(false); });
  await answer('update_check', { ...RELEASE, version: '0.4.2' });
  await settle();
  b = await banner();
  assert.equal(b.bold, 'Atualização interrompida.');

  await page.click('#upd-go');
  b = await banner();
  assert.equal(b.text, 'Baixando a versão 0.4.2 …');
  assert.equal(await count('update_install'), 2);
});

test('the download page opens through open_site; a refusal shows in a toast', async () => {
  await offer();
  await page.click('#upd-go');
  await answer('update_install', null, 'Não foi possível baixar a atualização.');
  await settle();
  await page.click('#upd-site');
  const call = await page.evaluate(() => __script.calls.filter((c) => c.command === 'open_site'));
  assert.equal(call.length, 1);
  assert.match(call[0].args.url, /^https:\/\/(downloads\.)?quorindel\.com\//);
  await answer('open_site', null, 'Endereço não permitido.');
  await settle();
  assert.equal(await toastText(), 'Endereço não permitido.');
  await page.click('#upd-later');
  assert.equal((await banner()).shown, false);
});

test('during a batch the offer hides; a download stays visible', async () => {
  await offer();
  assert.equal((await banner()).shown, true);
  await emit('batch-progress', { currentIndex: 0, totalFiles: 2 });
  assert.equal((await banner()).shown, false, 'hidden once the first progress arrived');
  await emit('batch-done', { exportedCount: 2, failedCount: 0, cancelled: false, errors: [] });
  assert.equal((await banner()).shown, true, 'shown again after the batch');

  await page.click('#upd-go');
  await emit('batch-progress', { currentIndex: 0, totalFiles: 2 });
  assert.equal((await banner()).shown, true, 'a download stays visible during a batch');
  await answer('update_install', null, 'O Zarvel não pode se atualizar durante uma exportação.');
  await settle();
  const b = await banner();
  assert.equal(b.shown, true, 'a failed attempt stays visible during a batch');
  assert.equal(b.text, 'Atualização interrompida. O Zarvel não pode se atualizar durante uma exportação.');
  await page.click('#upd-later');
  assert.equal((await banner()).shown, false);
});

test("during the page's own batch, the end of the batch its start stopped keeps the offer hidden", async () => {
  await page.evaluate(() => {
    window.__ZARVEL__.dialog.open = async ({ title }) => (title.startsWith('Escolha a pasta com') ? '/videos' : '/saida');
  });
  await page.click('#btn-pick-source');
  await page.waitForFunction(() => __script.waiting('scan_folder') === 1);
  await answer('scan_folder', [{ id: 'v0001', fileName: 'a.mp4', streamUrl: 'http://127.0.0.1:9/video/v0001',
    fps: 30, durationSec: 2, width: 320, height: 240, outWidth: 320, outHeight: 240, slowStatus: 'lowFps' }]);
  // The page's clock stands still: let the preview's first paint pass.
  await page.clock.runFor(100);
  await page.waitForFunction(() => __script.waiting('analyze_video') === 1);
  await answer('analyze_video', null, 'x');
  await page.waitForFunction(() => !document.getElementById('btn-start-export').disabled);
  await page.click('#btn-start-export');
  await page.waitForFunction(() => __script.waiting('start_batch_export') === 1);
  await answer('start_batch_export', null);
  await emit('batch-progress', { currentIndex: 0, totalFiles: 1 });
  await offer();
  assert.equal((await banner()).shown, false, 'hidden during the batch');

  // The batch that ran before this start, stopped by it, ends now.
  await emit('batch-done', { exportedCount: 0, failedCount: 0, cancelled: true, errors: [] });
  assert.equal(await page.evaluate(() => document.querySelector('.view.active').id), 'view-export');
  assert.equal((await banner()).shown, false, "still hidden: the page's own batch runs on");

  await emit('batch-done', { exportedCount: 1, failedCount: 0, cancelled: false, errors: [] });
  assert.equal((await banner()).shown, true, 'shown once its own batch has ended');
});

test('no export starts while an update downloads or installs; after a failure it does again', async () => {
  // The folder pickers the page opens, by title; each answers the next path given.
  await page.evaluate(() => {
    window.__pickers = [];
    window.__paths = [];
    window.__ZARVEL__.dialog.open = async ({ title }) => {
      window.__pickers.push(title);
      return window.__paths.shift() ?? null;
    };
  });
  const exportHeld = () => page.evaluate(() => document.getElementById('btn-start-export').disabled);
  const exportTitle = () => page.evaluate(() => document.getElementById('btn-start-export').title);
  const tryExport = () => page.evaluate(() => startExportFlow());
  const pickers = () => page.evaluate(() => window.__pickers);
  const DESTINATION = 'Escolha a pasta de destino para os vídeos exportados';

  await offer();
  assert.equal(await exportHeld(), false);
  assert.equal(await exportTitle(), '');
  await page.click('#upd-go');
  assert.equal(await exportHeld(), true, 'while downloading');
  assert.equal(await exportTitle(), UPDATE_HOLDS_EXPORT, 'the held button says why');
  await tryExport();

  // A scan that ends during the download leaves the export start held.
  await page.evaluate(() => window.__paths.push('/videos'));
  await page.click('#btn-pick-source');
  await page.waitForFunction(() => __script.waiting('scan_folder') === 1);
  await answer('scan_folder', null, 'Pasta de origem inválida.');
  await settle();
  await page.waitForFunction(() => !document.getElementById('btn-pick-source').disabled);
  assert.equal(await exportHeld(), true, 'after a scan during the download');

  assert.equal(await exportTitle(), UPDATE_HOLDS_EXPORT);

  await emit('update_installing', null);
  assert.equal(await exportHeld(), true, 'while installing');
  assert.equal(await exportTitle(), UPDATE_HOLDS_EXPORT);
  await tryExport();
  assert.deepEqual(await pickers(), ['Escolha a pasta com os vídeos'], 'no destination was asked for');
  assert.equal(await count('start_batch_export'), 0);

  await answer('update_install', null, 'Não foi possível atualizar agora.');
  await settle();
  assert.equal((await banner()).bold, 'Atualização interrompida.');
  assert.equal(await exportHeld(), false, 'after the failure');
  assert.equal(await exportTitle(), '');
  await tryExport();
  assert.deepEqual((await pickers()).slice(1), [DESTINATION]);
});

test('an update installed whose restart failed: no retry, the export held; a page loaded again says so too', async () => {
  const exportButton = () => page.evaluate(() => {
    const b = document.getElementById('btn-start-export');
    return { held: b.disabled, title: b.title };
  });
  const held = { held: true, title: 'O Zarvel foi atualizado. Abra-o de novo para exportar os vídeos.' };
  const installedBanner = (b) => {
    assert.equal(b.shown, true);
    assert.equal(b.bold, 'A atualização foi instalada.');
    assert.equal(b.text, 'A atualização foi instalada. Abra o Zarvel de novo para usar a nova versão.');
    assert.deepEqual([b.track, b.go, b.site, b.later], [false, null, false, false], 'nothing to retry or put off');
  };

  await offer();
  await page.click('#upd-go');
  await emit('update_installing', null);
  // The back end has put the new version in place; only the restart failed.
  await page.evaluate(() => { window.__script.ready.update_installed = true; });
  await answer('update_install', null, 'A atualização foi instalada. Abra o Zarvel de novo para usar a nova versão.');
  await settle();
  installedBanner(await banner());
  assert.deepEqual(await exportButton(), held);
  await page.evaluate(() => startExportFlow());
  assert.equal(await count('start_batch_export'), 0);
  await page.screenshot({ path: artifactPath('update-installed.png') });

  // Neither a check nor a batch's events change it; the manual check says why.
  await page.click('#btn-about');
  await page.click('#btn-check-update');
  assert.equal(await toastText(), 'A atualização foi instalada. Abra o Zarvel de novo para usar a nova versão.');
  await page.keyboard.press('Escape');
  await page.clock.runFor(6 * HOUR);
  assert.equal(await count('update_check'), 1);
  await emit('batch-progress', { currentIndex: 0, totalFiles: 1 });
  installedBanner(await banner());
  await emit('batch-done', { exportedCount: 1, failedCount: 0, cancelled: false, errors: [] });
  assert.deepEqual(await exportButton(), held);

  // Loaded again, the page asks the back end and comes back held.
  await page.addInitScript(() => { window.__script.ready.update_installed = true; });
  await page.reload();
  await page.waitForFunction(() => document.getElementById('view-home').classList.contains('active'));
  await page.waitForFunction(() => !document.getElementById('update-bar').classList.contains('hidden'));
  installedBanner(await banner());
  assert.deepEqual(await exportButton(), held);
  assert.equal(await count('update_installed'), 1, 'asked once as the page loaded');
});

test('the about panel: version line, licence note, the check button', async () => {
  await page.click('#btn-about');
  await page.waitForFunction(() => document.getElementById('about-version').textContent === 'Zarvel 0.3.4');
  const texts = await page.evaluate(() => [...document.querySelectorAll('#about-panel .legal-note')].map((p) => p.textContent));
  assert.deepEqual(texts, [
    'Zarvel 0.3.4',
    'O Zarvel usa o FFmpeg (licença GPL), que vai junto com o programa. O texto da licença e o código-fonte estão em https://ffmpeg.org e na pasta "licencas" do Zarvel.',
  ]);
  assert.equal(await page.evaluate(() => document.getElementById('btn-check-update').className), 'btn btn-ghost');
  await page.screenshot({ path: artifactPath('about-panel.png') });

  // The version call failing leaves the name alone.
  await page.keyboard.press('Escape');
  await page.evaluate(() => { window.__ZARVEL__.app.getVersion = async () => { throw 'x'; }; });
  await page.click('#btn-about');
  await page.waitForFunction(() => document.getElementById('about-version').textContent === 'Zarvel');
});
