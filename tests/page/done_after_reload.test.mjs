// The page loaded again while a batch runs (as the window does after its web
// process died): it starts with no destination of its own, shows the batch's
// export view from the batch's next progress, and its cancel there ends the
// batch with nothing left in the folder; the done view's button opens the
// batch's folder. The real back end runs the batch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { artifactPath } from './support.mjs';
import { openHostPage, importFromHome, textOf, recordCommands, callsOf } from './host.mjs';
import { makeClip, tempFolder } from './clips.mjs';

let opened;
let host;
let page;
let tmp;
let source;

before(async () => {
  tmp = tempFolder('zarvel-page-reload-');
  source = tmp.sub('longo');
  // A day at one frame a second: quick to make, and a batch that is still
  // encoding it whenever the test cancels.
  makeClip(source, 'longo.mp4', { source: 'color=c=0x3050C0:r=1', size: '64x48', rate: '1', seconds: 86400 });
  opened = await openHostPage({ width: 1240, height: 800 });
  ({ host, page } = opened);
});

after(async () => {
  await opened?.close();
  tmp?.cleanup();
});

const activeView = () => page.evaluate(() => document.querySelector('.view.active')?.id);

test('a page loaded again mid-export shows the batch with its cancel; the cancel leaves nothing; the done view opens its folder', async () => {
  await importFromHome(host, page, source);
  const dest = path.join(tmp.dir, 'saida');
  await host.pick(dest);
  await page.click('#btn-start-export');
  await page.waitForFunction(() => document.getElementById('export-encoder-badge').textContent !== 'Detectando GPU...',
    null, { timeout: 120000 });

  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('#preset-grid .preset-card').length === 8);
  assert.equal(await page.evaluate(() => state.destDir), '');
  assert.equal((await host.state()).exporting, true, 'the batch outlives the page');
  await page.waitForFunction(() => document.getElementById('view-export').classList.contains('active'),
    null, { timeout: 120000 });
  const shown = await page.evaluate(() => ({
    counter: document.getElementById('exp-counter').textContent,
    clip: document.getElementById('exp-current-name').textContent,
    cancel: document.getElementById('btn-cancel-export').checkVisibility(),
    videos: state.videos.length,
  }));
  assert.deepEqual(shown, { counter: '0 / 1', clip: 'longo.mp4', cancel: true, videos: 0 });
  await page.screenshot({ path: artifactPath('export-after-reload.png') });

  await recordCommands(page, { open_folder: null });
  await page.click('#btn-cancel-export');
  await page.waitForFunction(() => document.getElementById('view-done').classList.contains('active'),
    null, { timeout: 120000 });
  assert.equal(await textOf(page, 'done-title'), 'Exportação cancelada');
  assert.ok((await textOf(page, 'done-subtitle')).endsWith(' · Salvo em ' + dest));
  await page.screenshot({ path: artifactPath('done-after-reload.png') });
  assert.deepEqual(existsSync(dest) ? readdirSync(dest) : [], [], 'nothing left in the folder');

  await page.click('#btn-open-dest');
  assert.deepEqual((await callsOf(page, 'open_folder')).map((call) => call.args), [{ path: dest }]);
  await page.click('#btn-back-preview');
  assert.equal(await activeView(), 'view-home', 'no filters to go back to on a page that imported nothing');
});
