// Answers that reach the page after the user has moved on: a folder scan
// while the export could start, and a preview copy that fails while another
// video is on the stage. The back end is the real one; the page hears the
// held answers only when the test lets them through.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { artifactPath } from './support.mjs';
import { openHostPage, textOf, isShown, recordCommands, callsOf, holdAnswers, heldAnswer, releaseAnswer }
  from './host.mjs';
import { makeClip, tempFolder, PRORES } from './clips.mjs';

let opened;
let host;
let page;
let tmp;
const folders = {};

before(async () => {
  tmp = tempFolder('zarvel-page-late-');
  folders.first = tmp.sub('primeira');
  makeClip(folders.first, 'a.mp4');
  makeClip(folders.first, 'b.mp4');
  folders.second = tmp.sub('segunda');
  makeClip(folders.second, 'c.mp4');
  const codec = (folders.codec = tmp.sub('codec'));
  makeClip(codec, '01 tocavel.mp4');
  makeClip(codec, '02 sumido.mov', { codec: PRORES });
  makeClip(codec, '03 prores.mov', { source: 'color=c=0x3050C0', codec: PRORES });

  opened = await openHostPage({ width: 1240, height: 800 });
  ({ host, page } = opened);
  await recordCommands(page);
  await holdAnswers(page, ['scan_folder', 'prepare_preview_proxy']);
});

after(async () => {
  await opened?.close();
  tmp?.cleanup();
});

const text = (id) => textOf(page, id);
const shown = (id) => isShown(page, id);
const activeView = () => page.evaluate(() => document.querySelector('.view.active')?.id);
const exportDisabled = () => page.evaluate(() => document.getElementById('btn-start-export').disabled);

// Picks `folder` with `button` and lets the scan's answer through.
async function importFolder(button, folder) {
  await host.pick(folder);
  await page.click(button);
  await releaseAnswer(page, 'scan_folder', { path: folder });
  await page.waitForFunction(() => document.getElementById('view-preview').classList.contains('active')
    && !document.getElementById('btn-pick-source').disabled);
}

test('no export starts while a folder scan runs; the scan then opens its videos', async () => {
  await host.pick(folders.first);
  await page.click('#btn-pick-source');
  await heldAnswer(page, 'scan_folder', { path: folders.first });
  assert.equal(await exportDisabled(), true, 'scanning from the home view');
  await releaseAnswer(page, 'scan_folder', { path: folders.first });
  await page.waitForFunction(() => !document.getElementById('btn-start-export').disabled);
  assert.equal(await text('btn-start-export'), 'Exportar 2 vídeos');

  // "Trocar pasta" from the preview: the scan runs, the export waits.
  await host.pick(folders.second);
  await page.click('#btn-change-folder');
  await heldAnswer(page, 'scan_folder', { path: folders.second });
  assert.equal(await exportDisabled(), true, 'scanning from the preview');
  const dialogsBefore = await page.evaluate(() => window.__dialogsOpened);
  await page.click('#btn-start-export', { force: true });
  assert.equal(await page.evaluate(() => window.__dialogsOpened), dialogsBefore, 'no destination picker');
  assert.equal(await activeView(), 'view-preview');

  await releaseAnswer(page, 'scan_folder', { path: folders.second });
  await page.waitForFunction(() => !document.getElementById('btn-start-export').disabled);
  assert.equal(await text('btn-start-export'), 'Exportar 1 vídeo');
  assert.equal(await text('current-video-name'), '1/1 · c.mp4');
  assert.deepEqual(await callsOf(page, 'start_batch_export'), []);
  assert.equal((await host.state()).dialogsWaiting, 0);
});

test('a preview copy that fails late shows on its own video, never on the one shown', async () => {
  await importFolder('#btn-change-folder', folders.codec);
  const ids = await page.evaluate(() => state.videos.map((v) => v.id));
  // The second clip disappears: its stream and its copy both fail.
  rmSync(path.join(folders.codec, '02 sumido.mov'));

  await page.click('#btn-next-video');
  const failed = await heldAnswer(page, 'prepare_preview_proxy', { id: ids[1] });
  assert.ok('error' in failed, 'the copy of a missing clip fails');
  assert.equal(await shown('proxy-loading'), true);

  // The third clip needs a copy too; its spinner shows while it is made.
  await page.click('#btn-next-video');
  await page.waitForFunction((id) => state.proxyTried.has(id) && state.autoCache.has(id), ids[2], { timeout: 30000 });
  assert.equal(await shown('proxy-loading'), true);
  const line = await text('auto-analysis-text');
  assert.match(line, /^Automático: /);

  await releaseAnswer(page, 'prepare_preview_proxy', { id: ids[1] });
  assert.equal(await text('auto-analysis-text'), line, 'the shown video keeps its line');
  assert.equal(await shown('proxy-loading'), true, 'and its spinner');
  await page.screenshot({ path: artifactPath('late-copy-failure.png') });

  await releaseAnswer(page, 'prepare_preview_proxy', { id: ids[2] });
  assert.equal(await shown('proxy-loading'), false);
  assert.equal(await text('auto-analysis-text'), line);

  // Back on the clip whose copy failed: its failure shows there.
  await page.click('#btn-prev-video');
  assert.equal(await text('current-video-name'), '2/3 · 02 sumido.mov');
  await page.waitForFunction((id) => state.autoCache.has(id), ids[1]);
  assert.equal(await text('auto-analysis-text'),
    `Prévia indisponível neste codec (${failed.error}). A exportação funciona normalmente.`);
  assert.equal(await shown('proxy-loading'), false);
  // The clip that plays has no such line.
  await page.click('#btn-prev-video');
  assert.match(await text('auto-analysis-text'), /^Automático: /);
});
