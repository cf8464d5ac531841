// The media server seen from a real browser (Debian's Chromium, headless): a
// page of another loopback origin must fail to read a registered clip, by
// fetch or through a video element, while the allowed page origin (standing
// in for the application's own page) reads its bytes and its pixels.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { launchBrowser, trackProcess } from './support.mjs';

const probePath = process.env.MEDIA_SERVE_PROBE;
const work = mkdtempSync(path.join(tmpdir(), 'zarvel-origin-'));
const clip = path.join(work, 'clip.mp4');

// A page server on 127.0.0.1 at a port of its own: an origin of its own.
async function pageServer(host) {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>page</title>');
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return { origin: `http://${host}:${server.address().port}`, close: () => server.close() };
}

let probe, streamUrl, appPage, otherPage, otherHostPage, chrome, browser;

before(async () => {
  assert.ok(probePath, 'MEDIA_SERVE_PROBE names the probe program');
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-f', 'lavfi', '-i',
    'testsrc2=s=160x120:r=10:d=1', '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
    '-movflags', '+faststart', clip]);
  appPage = await pageServer('127.0.0.1');
  otherPage = await pageServer('127.0.0.1');
  otherHostPage = await pageServer('localhost');
  probe = spawn(probePath, [clip, appPage.origin], { stdio: ['pipe', 'pipe', 'inherit'] });
  trackProcess(probe);
  streamUrl = await new Promise((done, fail) => {
    createInterface({ input: probe.stdout }).once('line', done);
    probe.once('exit', (code) => fail(new Error(`probe ended with ${code}`)));
  });
  chrome = await launchBrowser();
  browser = chrome.browser;
});

after(async () => {
  await chrome?.close();
  probe?.stdin.end();
  appPage?.close();
  otherPage?.close();
  otherHostPage?.close();
  rmSync(work, { recursive: true, force: true });
});

// Runs in the page: what it can read of `url` by fetch and by a video
// element drawn into a canvas (what the grade's WebGL upload needs too).
async function readFrom(origin, url) {
  const page = await browser.newPage();
  try {
    await page.goto(origin + '/');
    return await page.evaluate(async (address) => {
      const result = {};
      try {
        const response = await fetch(address);
        result.fetched = new Uint8Array(await response.arrayBuffer()).length;
      } catch (error) {
        result.fetchError = String(error);
      }
      const video = document.createElement('video');
      video.crossOrigin = 'anonymous';
      video.muted = true;
      const loaded = new Promise((done) => {
        video.onloadeddata = () => done('loaded');
        video.onerror = () => done('error');
        // Only for an element that never settles: far beyond a loaded machine's load time.
        setTimeout(() => done('timeout'), 60000);
      });
      video.src = address;
      result.video = await loaded;
      if (result.video === 'loaded') {
        const canvas = document.createElement('canvas');
        canvas.width = 16;
        canvas.height = 16;
        const context = canvas.getContext('2d');
        context.drawImage(video, 0, 0, 16, 16);
        try {
          result.pixels = context.getImageData(0, 0, 16, 16).data.length;
        } catch (error) {
          result.pixelError = String(error);
        }
      }
      return result;
    }, url);
  } finally {
    await page.close();
  }
}

test('the allowed page reads the clip, its bytes and its pixels', async () => {
  const read = await readFrom(appPage.origin, streamUrl);
  assert.equal(read.fetched, readFileSync(clip).length, JSON.stringify(read));
  assert.equal(read.video, 'loaded');
  assert.equal(read.pixels, 16 * 16 * 4);
});

test('a page of another origin cannot read the clip, even knowing its address', async () => {
  for (const origin of [otherPage.origin, otherHostPage.origin]) {
    const read = await readFrom(origin, streamUrl);
    assert.equal(read.fetched, undefined, `${origin}: ${JSON.stringify(read)}`);
    assert.match(read.fetchError, /TypeError/);
    assert.notEqual(read.video, 'loaded', origin);
    assert.equal(read.pixels, undefined, origin);
  }
});

test('an address without the token reads nothing, even for the allowed page', async () => {
  const bare = streamUrl.replace(/\?token=.*$/, '');
  assert.notEqual(bare, streamUrl);
  const read = await readFrom(appPage.origin, bare);
  assert.equal(read.fetched, undefined, JSON.stringify(read));
  assert.notEqual(read.video, 'loaded');
});
