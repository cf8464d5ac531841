// A page loaded while a batch runs shows that batch's export view at once,
// before the batch has sent any progress, with its cancel and without a start
// that would cancel it unseen. The real back end runs the batch; a stand-in
// ffmpeg holds the batch's encoder test (its first ffmpeg run, before its
// first progress) until the test lets it go, then runs the real ffmpeg.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { artifactPath, stalledIn, testRound } from './support.mjs';
import { openHostPage, importFromHome, textOf } from './host.mjs';
import { makeClip, tempFolder } from './clips.mjs';

let opened;
let host;
let page;
let tmp;
let source;
let held;
let letGo;

before(async () => {
  tmp = tempFolder('zarvel-page-running-');
  source = tmp.sub('longo');
  // A day at one frame a second: still encoding whenever the test cancels.
  makeClip(source, 'longo.mp4', { source: 'color=c=0x3050C0:r=1', size: '64x48', rate: '1', seconds: 86400 });
  held = path.join(tmp.dir, 'held');
  letGo = path.join(tmp.dir, 'go');
  const ffmpeg = execFileSync('sh', ['-c', 'command -v ffmpeg'], { encoding: 'utf8' }).trim();
  const standIn = path.join(tmp.dir, 'ffmpeg');
  writeFileSync(standIn, `#!/bin/sh
case "$*" in
  *color=c=black:s=256x256*)
    : > '${held}'
    while [ ! -e '${letGo}' ]; do sleep 0.05; done ;;
esac
exec '${ffmpeg}' "$@"
`);
  chmodSync(standIn, 0o755);
  opened = await openHostPage({ width: 1240, height: 800 }, { ffmpeg: standIn });
  ({ host, page } = opened);
});

after(async () => {
  if (letGo) writeFileSync(letGo, '');
  await opened?.close();
  tmp?.cleanup();
});

// Waits until `file` exists (the stand-in has reached the encoder test);
// gives up once the test has stalled and its programs were ended.
async function waitForFile(file) {
  const round = testRound();
  while (!existsSync(file)) {
    if (stalledIn(round)) throw new Error(`stalled waiting for ${file}`);
    await sleep(50);
  }
}

// What the page shows of the batch, and whether it offers a start.
const shown = () => page.evaluate(() => {
  const visible = (id) => document.getElementById(id).checkVisibility();
  return {
    view: document.querySelector('.view.active')?.id,
    counter: document.getElementById('exp-counter').textContent,
    badge: document.getElementById('export-encoder-badge').textContent,
    speed: document.getElementById('exp-speed').textContent,
    cancel: visible('btn-cancel-export'),
    start: visible('btn-start-export'),
  };
});

test('a page loaded while a batch waits for its first progress shows that batch at once, with its cancel and no start', async () => {
  await importFromHome(host, page, source);
  const dest = path.join(tmp.dir, 'saida');
  await host.pick(dest);
  await page.click('#btn-start-export');
  await waitForFile(held);
  assert.equal((await host.state()).exporting, true);

  await page.reload();
  await page.waitForFunction(() => document.getElementById('view-export').classList.contains('active'));
  // Still held: the batch has sent no progress at all.
  assert.equal(existsSync(letGo), false);
  assert.deepEqual(await shown(), {
    view: 'view-export', counter: '0 / 1', badge: 'Detectando GPU...', speed: 'Iniciando...', cancel: true,
    start: false,
  });
  assert.equal(await page.evaluate(() => state.videos.length), 0, 'the page imported nothing');
  await page.screenshot({ path: artifactPath('running-batch-before-progress.png') });

  writeFileSync(letGo, '');
  await page.waitForFunction(() => document.getElementById('exp-current-name').textContent === 'longo.mp4');
  assert.equal((await shown()).view, 'view-export');
  await page.click('#btn-cancel-export');
  await page.waitForFunction(() => document.getElementById('view-done').classList.contains('active'));
  assert.equal(await textOf(page, 'done-title'), 'Exportação cancelada');
  assert.deepEqual(readdirSync(dest), [], 'nothing left in the folder');
});
