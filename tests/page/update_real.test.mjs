// The update banner and the about panel against the real update commands:
// the test host's updater asks a release server of this test (Node's https on
// 127.0.0.1, a CA and certificate made with openssl, a package signed with a
// minisign key made here), and the page shows what the real commands answer.
// The page's clock is under the test's control; the back end's is real.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer as createTcpServer } from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, startTestHost, artifactPath } from './support.mjs';
import { readBanner, readToast } from './update_view.mjs';
import { PLATFORM, makeCertificates, makeSignedPackage, serveHttps } from './release.mjs';

const UNREACHABLE =
  'Não consegui falar com o servidor de atualizações. Confira a internet e tente de novo.';
const NOT_INSTALLED =
  'A atualização automática só funciona no Zarvel instalado (o aplicativo da pasta Aplicativos).';

let work;
let chrome;
let release;  // { server, origin, requests, manifest }
let host;
let page;

// Serves `release.manifest` at /zarvel/downloads/latest.json and the package;
// counts what was asked for.
async function startReleaseServer(packageBytes) {
  const requests = [];
  const state = { manifest: null };
  const server = await serveHttps(work, (req, res) => {
    requests.push(req.url);
    if (req.url === '/zarvel/downloads/latest.json' && state.manifest) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(state.manifest));
    } else if (req.url === '/zarvel/downloads/zarvel.tar.gz') {
      res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': packageBytes.length });
      res.end(packageBytes);
    } else {
      return false;
    }
    return true;
  });
  return Object.assign(state, { origin: server.origin, requests, close: server.close });
}

// A port on 127.0.0.1 where nothing listens: one the system gave and took back.
async function closedPort() {
  const probe = createTcpServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

// The release's version: one major above the running one.
function newerThan(current) {
  const major = Number(current.split('.')[0]);
  assert.ok(Number.isInteger(major), `running version ${current}`);
  return `${major + 1}.0.0`;
}

let signed;

before(async () => {
  work = mkdtempSync(path.join(os.tmpdir(), 'zarvel-update-real-'));
  makeCertificates(work);
  // The page's installation is refused before any download, so the bundle's
  // own version does not need to match the manifest's.
  signed = makeSignedPackage(work, '99.0.0');
  release = await startReleaseServer(signed.package);
  chrome = await launchBrowser();
});

after(async () => {
  await chrome?.close();
  await release?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

afterEach(async () => {
  await page?.close();
  await host?.close();
  page = undefined;
  host = undefined;
});

// The real page on the test host, its clock stopped just after loading.
async function openPage(endpoint) {
  host = await startTestHost({
    update: { endpoint, ca: path.join(work, 'ca.pem'), pubkey: signed.publicKey },
  });
  page = await chrome.browser.newPage({ viewport: { width: 1240, height: 800 } });
  // Started a minute before the pause: a slow step between the two calls on a
  // loaded machine must not pass it.
  await page.clock.install({ time: new Date('2026-03-01T09:59:00Z') });
  await page.clock.pauseAt(new Date('2026-03-01T10:00:01Z'));
  await page.goto(host.url);
  await page.waitForFunction(() => document.getElementById('view-home').classList.contains('active'));
}

// The next answer of the host to `command`, as the bridge received it.
function nextAnswer(command) {
  return page.waitForResponse((response) =>
    response.url().includes('/__zarvel__/message') &&
    (response.request().postData() ?? '').includes(`"${command}"`))
    .then((response) => response.json());
}

const banner = () => readBanner(page);
const toastText = () => readToast(page);

test('a newer signed release: the 3.5 s check offers it, installing is refused outside a bundle', async () => {
  await openPage(`${release.origin}/zarvel/downloads/latest.json`);
  const current = await page.evaluate(() => window.__ZARVEL__.app.getVersion());
  const version = newerThan(current);
  // Blanks around it, accented letters, and well over 160 characters.
  const firstLine = 'Exportação até duas vezes mais rápida em máquinas com vários núcleos; ' +
    'prévia colorida mais fiel em vídeos de câmeras de ação, e a câmera lenta agora respeita o tempo do clipe ' +
    'sem perder quadros no fim.';
  assert.ok(firstLine.length > 160);
  release.manifest = {
    version,
    notes: `  ${firstLine}  \nSegunda linha: correções menores.`,
    pub_date: '2026-02-28T09:05:07.250-03:00',
    // As the release script writes it: one entry per platform.
    platforms: {
      [PLATFORM]: {
        url: `${release.origin}/zarvel/downloads/zarvel.tar.gz`,
        signature: signed.signature.toString('base64'),
      },
    },
  };
  release.requests.length = 0;

  const checked = nextAnswer('update_check');
  await page.clock.runFor(3500);
  const answer = await checked;
  assert.deepEqual(answer, {
    ok: {
      version,
      current,
      notes: release.manifest.notes,
      date: '2026-02-28 9:05:07.25 -03:00:00',
    },
  });
  assert.deepEqual(release.requests, ['/zarvel/downloads/latest.json']);
  await page.waitForFunction(() => !document.getElementById('update-bar').classList.contains('hidden'));
  let shown = await banner();
  assert.equal(shown.bold, `Nova versão ${version} disponível.`);
  assert.equal(shown.small, Array.from(firstLine).slice(0, 160).join(''));
  assert.equal(shown.text,
    `Nova versão ${version} disponível. Você está na ${current}. Deseja atualizar agora?${shown.small}`);
  assert.equal(shown.go, 'Atualizar agora');
  assert.ok(shown.later && !shown.site && !shown.track);
  assert.equal(await toastText(), null);
  await page.screenshot({ path: artifactPath('update-real-offer.png') });

  const installed = nextAnswer('update_install');
  await page.click('#upd-go');
  assert.deepEqual(await installed, { err: NOT_INSTALLED });
  await page.waitForFunction(() =>
    document.querySelector('#upd-msg strong')?.textContent === 'Atualização interrompida.');
  shown = await banner();
  assert.equal(shown.text, `Atualização interrompida. ${NOT_INSTALLED}`);
  assert.equal(shown.go, 'Tentar de novo');
  assert.ok(shown.site && shown.later && !shown.track);
  // Refused before anything was fetched: no fresh check, no download.
  assert.deepEqual(release.requests, ['/zarvel/downloads/latest.json']);
  await page.screenshot({ path: artifactPath('update-real-refused.png') });
});

test('the release server is down: the automatic check stays quiet, the manual one says so', async () => {
  await openPage(`https://127.0.0.1:${await closedPort()}/zarvel/downloads/latest.json`);

  const automatic = nextAnswer('update_check');
  await page.clock.runFor(3500);
  assert.deepEqual(await automatic, { err: UNREACHABLE });
  // Give the page's handlers of that answer time to run (real time: the
  // page's clock stands still); a manual check below proves they finished.
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal((await banner()).shown, false);
  assert.equal(await toastText(), null);

  await page.click('#btn-about');
  const manual = nextAnswer('update_check');
  await page.click('#btn-check-update');
  assert.deepEqual(await manual, { err: UNREACHABLE });
  await page.waitForFunction((text) => {
    const t = document.getElementById('toast');
    return !t.classList.contains('hidden') && t.textContent === text;
  }, UNREACHABLE);
  assert.equal((await banner()).shown, false);
  await page.screenshot({ path: artifactPath('update-real-unreachable.png') });
});
