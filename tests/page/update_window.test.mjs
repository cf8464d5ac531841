// Updating in the real window of a build of the application whose updater
// asks this test's release server (Node's https on 127.0.0.1; src/run.cpp's
// start-up and end as they ship).
// - The user starts the update from the banner and closes the window while
//   the package is still trickling in. The process ends without waiting for
//   the download, and the installed bundle stays as it was, although the
//   server then sends the rest of a correctly signed package at once.
// - An update whose new program cannot be started: it is installed, the
//   restart fails, and the program goes on saying so, with its export held,
//   also on a page loaded again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { repoRoot, artifactPath } from './support.mjs';
import { makeClip, tempFolder } from './clips.mjs';
import { controlCentres } from './layout.mjs';
import {
  CONTENT, startApp, chooseFolder, click, findWindows, pageProcesses, pageProcessReported, pixel, screenshot, waitFor,
} from './desktop.mjs';
import { PLATFORM, makeCertificates, makeSignedPackage, serveHttps } from './release.mjs';

const build = process.env.ZARVEL_UPDATE_WINDOW_APP ??
  path.join(repoRoot, 'build', 'tests', 'shell', 'zarvel_update_window_app');
const skip = !process.env.DISPLAY ? 'needs an X display (DISPLAY)'
  : !existsSync(build) ? `needs ${build}` : false;

const VERSION = '99.0.0';
const NOTES = 'Versão de teste.';
const ACCENT = [255, 122, 26];
const near = (a, b, tolerance = 12) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);

let tmp;
let app;
let release;
let unstartableRelease;

// Serves the manifest and the package. The package trickles out, 64 bytes
// every quarter of a second (about four minutes for the whole), until
// letGo() sends the rest at once.
async function startReleaseServer(work, signed) {
  let letGo;
  const held = new Promise((resolve) => { letGo = resolve; });
  const state = { firstBytesSent: false };
  const server = await serveHttps(work, (req, res, origin) => {
    if (req.url === '/latest.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({
        version: VERSION,
        notes: NOTES,
        platforms: { [PLATFORM]: { url: `${origin}/zarvel.tar.gz`, signature: signed.signature.toString('base64') } },
      }));
      return true;
    }
    if (req.url !== '/zarvel.tar.gz') return false;
    res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': signed.package.length });
    let sent = 64;
    res.write(signed.package.subarray(0, sent), () => { state.firstBytesSent = true; });
    const trickle = setInterval(() => {
      if (sent + 64 >= signed.package.length) return;
      res.write(signed.package.subarray(sent, sent + 64));
      sent += 64;
    }, 250);
    held.then(() => {
      clearInterval(trickle);
      res.end(signed.package.subarray(sent));
    });
    return true;
  });
  return Object.assign(state, {
    endpoint: `${server.origin}/latest.json`,
    letGo: () => letGo(),
    close: server.close,
  });
}

before(() => {
  if (skip) return;
  tmp = tempFolder('zarvel-update-window-');
});

after(async () => {
  await app?.stop();
  release?.letGo();
  await release?.close();
  await unstartableRelease?.close();
  tmp?.cleanup();
});

// The page offering the release, laid out to find its controls.
const OFFER_LAYOUT = {
  setup: () => {
    upd = { version: '99.0.0', current: '0.3.4', notes: 'Versão de teste.', date: '' };
    updState = 'idle';
    renderUpdate();
  },
  selectors: ['#upd-go', '#update-bar'],
};

// The installed bundle: the application's build as bin/zarvel beside its marker.
function installBundle(apps) {
  const bundle = path.join(apps, 'Zarvel');
  mkdirSync(path.join(bundle, 'bin'), { recursive: true });
  writeFileSync(path.join(bundle, 'zarvel-bundle'), 'zarvel-bundle 1\nversion 0.3.4\n');
  copyFileSync(build, path.join(bundle, 'bin', 'zarvel'));
  chmodSync(path.join(bundle, 'bin', 'zarvel'), 0o755);
  return bundle;
}

// The close button of the window's title bar: GTK draws it at the right end,
// its cross about 23 pixels in from the page's right edge.
function closeButton(frame) {
  const side = Math.max(0, Math.round((frame.width - CONTENT.width) / 2));
  const titleBar = Math.max(0, frame.height - CONTENT.height - side);
  return [frame.width - side - 23, Math.round(titleBar / 2) + 2];
}

test('closing the window during a download ends the program and leaves the bundle as it was',
  { skip, timeout: 240000 }, async () => {
    const work = tmp.sub('release');
    makeCertificates(work);
    const signed = makeSignedPackage(work, VERSION, { filler: 64 * 1024 });
    release = await startReleaseServer(work, signed);

    const apps = tmp.sub('apps');
    const bundle = installBundle(apps);
    const files = ['zarvel-bundle', path.join('bin', 'zarvel')];
    const before = files.map((f) => readFileSync(path.join(bundle, f)));

    const at = await controlCentres(CONTENT.width, CONTENT.height, {
      offer: OFFER_LAYOUT,
    });
    app = await startApp(path.join(bundle, 'bin', 'zarvel'), { ...process.env, TMPDIR: tmp.dir },
      [release.endpoint, path.join(work, 'ca.pem'), signed.publicKeyFile]);
    const exited = new Promise((resolve) =>
      app.child.once('exit', (code, signal) => resolve({ code, signal })));
    const inWindow = (p) => [app.origin.x + p.x, app.origin.y + p.y];
    const screen = (p) => [app.frame.x + Math.round(app.origin.x + p.x), app.frame.y + Math.round(app.origin.y + p.y)];

    // A stalled step fails with a picture of the window.
    const waitOrShow = async (what, probe, ms) => {
      try {
        return await waitFor(what, probe, ms, 250);
      } catch (error) {
        screenshot(app.window, artifactPath('update-window-stalled.png'));
        throw error;
      }
    };

    // The page's own check, 3.5 s after loading, offers the release.
    const go = at.offer['#upd-go'];
    // Above the label, in the button's own colour.
    const goFace = { x: go.x, y: go.y - 9 };
    await waitOrShow('the update offer', () => near(pixel(...screen(goFace)), ACCENT), 60000);
    screenshot(app.window, artifactPath('update-window-offer.png'));
    click(app.window, ...inWindow(go));
    await waitOrShow('the download to begin', () => release.firstBytesSent, 60000);
    // The banner has left the offer for the download.
    await waitOrShow('the download in the banner', () => !near(pixel(...screen(goFace)), ACCENT), 30000);
    screenshot(app.window, artifactPath('update-window-downloading.png'));

    // A click lost to other programs' pointer traffic on a shared display is
    // given again, as a person would.
    const windowShown = () => findWindows('^Zarvel$', app.child.pid).length > 0;
    await waitOrShow('the window to close', async () => {
      if (!windowShown()) return true;
      click(app.window, ...closeButton(app.frame));
      await sleep(1000);
      return !windowShown();
    }, 60000);
    // The download would go on for minutes: the limit only ends a program
    // that waits for it.
    const limit = new AbortController();
    const ended = await Promise.race([exited, sleep(60000, null, { signal: limit.signal })]);
    limit.abort();
    // Whatever still runs could now finish the download and install it.
    release.letGo();
    assert.ok(ended, 'still running a minute after its window was closed');
    assert.equal(ended.signal, null);
    assert.equal(ended.code, 0);

    files.forEach((f, i) => assert.ok(readFileSync(path.join(bundle, f)).equals(before[i]), f));
    // At most an unfinished staging folder, which the next start removes.
    for (const name of readdirSync(apps)) {
      assert.ok(name === 'Zarvel' || name.startsWith('.Zarvel.update-'), name);
    }
  });

// The banner's background: the accent at 12 % over the page's.
const BANNER = [51, 35, 23];

test('an update installed whose restart failed: the program goes on, says so and holds the export, also after a reload',
  { skip, timeout: 300000 }, async () => {
    const work = tmp.sub('release-unstartable');
    makeCertificates(work);
    // Its interpreter does not exist: the new program is swapped in and cannot start.
    const signed = makeSignedPackage(work, VERSION, { program: '#!/nonexistent/zarvel-interpreter\n' });
    // Once the package is out, the server offers nothing newer than 0.3.4, so
    // that a banner on a page loaded again can only be the installed one.
    let packageSent = false;
    const server = await serveHttps(work, (req, res, origin) => {
      if (req.url === '/latest.json') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({
          version: packageSent ? '0.3.4' : VERSION,
          notes: NOTES,
          platforms: { [PLATFORM]: { url: `${origin}/zarvel.tar.gz`, signature: signed.signature.toString('base64') } },
        }));
        return true;
      }
      if (req.url !== '/zarvel.tar.gz') return false;
      packageSent = true;
      res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': signed.package.length });
      res.end(signed.package);
      return true;
    });
    unstartableRelease = server;
    const apps = tmp.sub('apps-unstartable');
    const bundle = installBundle(apps);
    const source = tmp.sub('clipes-unstartable');
    makeClip(source, 'a.mp4', { seconds: 2 });

    const installed = () => { updState = 'installed'; renderUpdate(); };
    const at = await controlCentres(CONTENT.width, CONTENT.height, {
      offer: OFFER_LAYOUT,
      retry: {
        setup: () => { updState = 'error'; updErr = 'A atualização foi instalada.'; renderUpdate(); },
        selectors: ['#upd-go'],
      },
      home: { setup: installed, selectors: ['#update-bar', '#btn-pick-source', '.stepper div.step:nth-of-type(1) .dot'] },
      preview: {
        setup: () => {
          state.videos = [{ id: 'v1', fileName: 'a.mp4', fps: 30, width: 320, height: 240, outWidth: 320,
            outHeight: 240, sizeBytes: 1, durationSec: 2, slowStatus: 'lowFps' }];
          renderVideoList();
          showView('preview');
        },
        selectors: ['#btn-start-export', '.stepper div.step:nth-of-type(2) .dot'],
      },
    });
    app = await startApp(path.join(bundle, 'bin', 'zarvel'), { ...process.env, TMPDIR: tmp.dir },
      [`${server.origin}/latest.json`, path.join(work, 'ca.pem'), signed.publicKeyFile]);
    const inWindow = (p) => [app.origin.x + p.x, app.origin.y + p.y];
    const screen = (p) => [app.frame.x + Math.round(app.origin.x + p.x), app.frame.y + Math.round(app.origin.y + p.y)];
    const waitOrShow = async (what, probe, ms = 60000) => {
      try {
        return await waitFor(what, probe, ms, 250);
      } catch (error) {
        screenshot(app.window, artifactPath('update-window-installed-stalled.png'));
        throw error;
      }
    };
    const accentAt = (p) => near(pixel(...screen(p)), ACCENT);
    // Beside the digit, on the step's dot.
    const dotEdge = (p) => ({ x: p.x - 7, y: p.y });
    // The banner's right end, where the installed banner has no button.
    const bannerEnd = { x: CONTENT.width - 60, y: at.home['#update-bar'].y };

    const go = at.offer['#upd-go'];
    await waitOrShow('the update offer', () => accentAt({ x: go.x, y: go.y - 9 }));
    click(app.window, ...inWindow(go));
    await waitOrShow('the new bundle in place',
      () => readFileSync(path.join(bundle, 'zarvel-bundle'), 'utf8').includes(`version ${VERSION}`));

    // An import shows the preview with its export button held.
    click(app.window, ...inWindow(at.home['#btn-pick-source']));
    await chooseFolder('Escolha a pasta com os vídeos', source);
    await waitOrShow('the preview view', () => accentAt(dotEdge(at.preview['.stepper div.step:nth-of-type(2) .dot'])));
    const exportButton = at.preview['#btn-start-export'];
    assert.equal(accentAt({ x: exportButton.x, y: exportButton.y - 12 }), false, 'the export button is held');
    assert.ok(near(pixel(...screen(bannerEnd)), BANNER), 'the banner shows');
    screenshot(app.window, artifactPath('update-window-installed.png'));

    // The page's process ends; the page loaded again asks the back end.
    const [pagePid] = pageProcesses(app.child.pid);
    await waitOrShow('the page process to report itself', () => pageProcessReported(pagePid));
    process.kill(pagePid, 'SIGKILL');
    await waitOrShow('the home view of the page loaded again',
      () => accentAt(dotEdge(at.home['.stepper div.step:nth-of-type(1) .dot'])));
    await waitOrShow('the installed banner on the page loaded again', () => near(pixel(...screen(bannerEnd)), BANNER));
    assert.equal(accentAt({ x: go.x, y: go.y - 9 }), false, 'no offer');
    const retry = at.retry['#upd-go'];
    assert.equal(accentAt({ x: retry.x, y: retry.y - 9 }), false, 'no retry');
    screenshot(app.window, artifactPath('update-window-installed-reloaded.png'));
    assert.equal(app.child.exitCode, null, 'the program goes on');
    assert.equal(app.child.signalCode, null, 'the program goes on');
  });
