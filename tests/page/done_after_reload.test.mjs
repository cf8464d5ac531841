// The page loaded again while a batch runs (as the window does after its web
// process died): it starts on the home view with no destination of its own,
// and the batch's end still brings a done view whose button opens the
// batch's folder. The real back end runs the batch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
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

test('a batch that ends on a page loaded again opens its own folder from the done view', async () => {
  await importFromHome(host, page, source);
  const dest = path.join(tmp.dir, 'saida');
  await host.pick(dest);
  await page.click('#btn-start-export');
  await page.waitForFunction(() => document.getElementById('export-encoder-badge').textContent !== 'Detectando GPU...',
    null, { timeout: 120000 });

  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('#preset-grid .preset-card').length === 8);
  assert.equal(await activeView(), 'view-home');
  assert.equal(await page.evaluate(() => state.destDir), '');
  assert.equal((await host.state()).exporting, true, 'the batch outlives the page');
  // The page subscribes to the batch's end right after its looks are in.
  // These subscriptions wait on the same back-end registrations as the
  // page's own, which therefore come first: once they are in, so are those.
  await page.evaluate(async () => {
    await window.__ZARVEL__.listen('batch-progress', () => {});
    await window.__ZARVEL__.listen('batch-done', () => {});
  });
  await recordCommands(page, { open_folder: null });

  await page.evaluate(() => window.__ZARVEL__.invoke('cancel_batch_export'));
  await page.waitForFunction(() => document.getElementById('view-done').classList.contains('active'),
    null, { timeout: 120000 });
  assert.equal(await textOf(page, 'done-title'), 'Exportação cancelada');
  assert.ok((await textOf(page, 'done-subtitle')).endsWith(' · Salvo em ' + dest));
  await page.screenshot({ path: artifactPath('done-after-reload.png') });

  await page.click('#btn-open-dest');
  assert.deepEqual((await callsOf(page, 'open_folder')).map((call) => call.args), [{ path: dest }]);
});
