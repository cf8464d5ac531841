// The test host serves a page with the shell's own window.__ZARVEL__ and the
// real back end: commands, pushed events, the folder picker answered here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchBrowser, startTestHost } from './support.mjs';

let chrome, host, work;
before(async () => {
  work = mkdtempSync(path.join(tmpdir(), 'zarvel-host-'));
  mkdirSync(path.join(work, 'ui'));
  mkdirSync(path.join(work, 'clips'));
  writeFileSync(path.join(work, 'ui', 'index.html'),
    '<!DOCTYPE html><html><head><title>t</title></head><body></body></html>');
  execFileSync('ffmpeg', ['-y', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=s=320x240:r=30:d=1',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    path.join(work, 'clips', 'a.mp4')]);
  host = await startTestHost({ ui: path.join(work, 'ui'), picks: [path.join(work, 'clips')] });
  chrome = await launchBrowser();
});
after(async () => {
  await chrome?.close();
  await host?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

test('the page drives the real back end through window.__ZARVEL__', async () => {
  const page = await chrome.browser.newPage();
  await page.goto(host.url);
  const result = await page.evaluate(async () => {
    const z = window.__ZARVEL__;
    const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
    const folder = await z.dialog.open({ directory: true, multiple: false, title: 'Pasta' });
    const events = [];
    await z.listen('batch-done', (e) => events.push(e.payload));
    const items = await z.invoke('scan_folder', { path: folder });
    const done = new Promise((resolve) => z.listen('batch-done', (e) => resolve(e.payload)));
    await z.invoke('start_batch_export', { req: {
      destDir: folder + '/out', presetId: 'auto', intensity: 1, sharpness: 'precise',
      sizeMode: 'high', slowAll: false, videos: items } });
    const media = await fetch(items[0].streamUrl, { headers: { Range: 'bytes=0-9' } });
    return {
      mediaStatus: media.status,
      mediaBytes: (await media.arrayBuffer()).byteLength,
      version: await z.app.getVersion(),
      invoked: await z.invoke('app_version'),
      wrongCase: await settle(z.invoke('App_version')),
      missingArg: await settle(z.invoke('scan_folder', {})),
      ids: items.map((item) => item.id),
      done: await done,
    };
  });
  assert.equal(result.version, result.invoked);
  // The page's origin reads the media server's stream addresses as given.
  assert.equal(result.mediaStatus, 206);
  assert.equal(result.mediaBytes, 10);
  assert.deepEqual(result.wrongCase, { err: 'command `App_version` not found' });
  assert.deepEqual(result.missingArg,
    { err: 'invalid argument `path` of command `scan_folder`: missing required key `path`' });
  assert.deepEqual(result.ids, ['v0001']);
  assert.equal(result.done.exportedCount, 1);
  assert.equal(result.done.cancelled, false);
});

test('a folder picker waits until the test answers it', async () => {
  const page = await chrome.browser.newPage();
  await page.goto(host.url);
  const picked = page.evaluate(() => window.__ZARVEL__.dialog.open({ directory: true }));
  // Until the host has the picker's call (a minute only for one that never comes).
  let state;
  const until = Date.now() + 60000;
  for (;;) {
    state = await host.state();
    if (state.dialogsWaiting === 1 || Date.now() > until) break;
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.equal(state.dialogsWaiting, 1);
  await host.answerPicker(null);
  assert.equal(await picked, null);
});
