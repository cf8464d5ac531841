// Shared pieces of the browser tests: Debian's Chromium driven by
// playwright-core (never a downloaded browser), a static loopback server for
// ui/ and the test fixtures, and the folder where screenshots go.
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { afterEach, beforeEach } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');

// Screenshots and other artefacts: ZARVEL_PAGE_ARTIFACTS (ctest sets it to a
// folder of the build tree), else build/page-tests.
export const artifactsDir = process.env.ZARVEL_PAGE_ARTIFACTS
  ?? path.join(repoRoot, 'build', 'page-tests');

// Programs this test file started (browsers, test hosts, the application),
// each as { show(prefix), end() }: what a failed or stalled test leaves on
// screen goes to the artefacts, and a stalled test's programs are ended.
const programs = new Set();

// Registers `program`; returns the function that forgets it again.
export function keepTrackOf(program) {
  programs.add(program);
  return () => programs.delete(program);
}

// A child process of the test: killed when the test file's process ends, and
// ended with the programs of a stalled test. `group`: the child leads a
// process group of its own (spawned with `detached`), ended as a whole.
export function trackProcess(child, { group = false, show } = {}) {
  const signal = (name) => {
    try {
      if (group) process.kill(-child.pid, name);
      else if (child.exitCode === null && child.signalCode === null) child.kill(name);
    } catch {
      // Already gone.
    }
  };
  const exited = new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once('exit', resolve);
  });
  const killAtExit = () => signal('SIGKILL');
  killedAtExit.add(killAtExit);
  const program = {
    show: show ?? (async () => {}),
    // Asks politely first; whatever is left after a while is killed.
    async end() {
      signal('SIGTERM');
      let timer;
      const gone = await Promise.race([
        exited.then(() => true),
        new Promise((resolve) => { timer = setTimeout(resolve, 10000, false); }),
      ]);
      clearTimeout(timer);
      if (!gone || group) signal('SIGKILL');
      await exited;
      forget();
      killedAtExit.delete(killAtExit);
    },
  };
  const forget = keepTrackOf(program);
  return program;
}
const killedAtExit = new Set();
process.on('exit', () => killedAtExit.forEach((kill) => kill()));

// How long one test may run before it counts as stalled: far beyond what a
// loaded machine needs (a test may set a shorter `timeout` of its own); ctest's
// time-out for the whole file is longer still.
export const STALL_LIMIT_MS = Number(process.env.ZARVEL_PAGE_STALL_SECONDS ?? 300) * 1000;

// Tests are counted as they start; a wait that began in a test that stalled
// gives up at once, its programs being gone.
let round = 0;
const stalledRounds = new Set();
export const testRound = () => round;
export const stalledIn = (testRoundAtStart) => stalledRounds.has(testRoundAtStart);

const fileSafe = (name) => name.replace(/[^A-Za-z0-9]+/g, '-').replace(/^-|-$/g, '').slice(0, 80);

async function showPrograms(prefix) {
  for (const [index, program] of [...programs].entries()) {
    try {
      await program.show(`${prefix}-${index}`);
    } catch {
      // A program that cannot show itself any more shows nothing.
    }
  }
}

let stallTimer;
beforeEach((t) => {
  const thisRound = ++round;
  stallTimer = setTimeout(async () => {
    console.error(`# "${t.name}" stalled: no end within ${STALL_LIMIT_MS / 1000} s;`
      + ` screenshots in ${artifactsDir}; ending the programs it started`);
    await showPrograms(`${fileSafe(t.name)}-stalled`);
    stalledRounds.add(thisRound);
    await Promise.all([...programs].map((program) => program.end().catch(() => {})));
  }, STALL_LIMIT_MS);
  stallTimer.unref();
});
afterEach(async (t) => {
  clearTimeout(stallTimer);
  if (!t.passed) await showPrograms(`${fileSafe(t.name)}-failed`);
});

const BROWSER_WAIT_MS = 120000;

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
  // WebGL on the software rasteriser when there is no GPU (headless, CI).
  '--enable-unsafe-swiftshader',
  '--ignore-gpu-blocklist',
];

// Starts Debian's Chromium headless; `extraArgs` are added to the common flags.
// playwright-core gives every launch a fresh, empty profile folder of its own
// and removes it on close. Returns { browser, close }.
export async function launchBrowser(extraArgs = []) {
  const launch = () => chromium.launch({
    executablePath: process.env.ZARVEL_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_ARGS, ...extraArgs],
    timeout: BROWSER_WAIT_MS,
  });
  // On a starved two-core machine a Chromium start once never answered its
  // pipe while others went through; playwright ends such a start at its
  // time-out, and one fresh start is tried before the test fails.
  const browser = await launch().catch((error) => {
    if (error?.name !== 'TimeoutError') throw error;
    console.error(`# Chromium did not start within ${BROWSER_WAIT_MS / 1000} s; starting it again`);
    return launch();
  });
  // Actions and waits without a time-out of their own get a long one: on a
  // loaded machine Chromium is slow, and a stall is the test's limit's to catch.
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...args) => {
    const context = await newContext(...args);
    context.setDefaultTimeout(BROWSER_WAIT_MS);
    return context;
  };
  const newPage = browser.newPage.bind(browser);
  browser.newPage = async (...args) => {
    const page = await newPage(...args);
    page.setDefaultTimeout(BROWSER_WAIT_MS);
    return page;
  };
  const program = {
    async show(prefix) {
      const pages = browser.contexts().flatMap((context) => context.pages());
      for (const [index, page] of pages.entries()) {
        await page.screenshot({ path: artifactPath(`${prefix}-page${index}.png`), timeout: 20000 })
          .catch(() => {});
      }
    },
    async end() {
      forget();
      await browser.close();
    },
  };
  const forget = keepTrackOf(program);
  return { browser, close: () => program.end() };
}

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.mp4': 'video/mp4',
  '.webm': 'video/webm',
  '.png': 'image/png',
};

// Serves `mounts` ({ '/ui/': '/abs/dir', ... }) on 127.0.0.1 with a port the
// system picks; files only, no listing, nothing outside the mounted folders.
// Returns { origin, close }.
export async function startStaticServer(mounts) {
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const pathname = decodeURIComponent(url.pathname);
    for (const [prefix, dir] of Object.entries(mounts)) {
      if (!pathname.startsWith(prefix)) continue;
      const file = path.resolve(dir, '.' + pathname.slice(prefix.length - 1));
      if (!file.startsWith(path.resolve(dir) + path.sep)) break;
      let body;
      try {
        if (!statSync(file).isFile()) break;
        body = readFileSync(file);
      } catch {
        break;
      }
      const headers = {
        'Content-Type': MIME[path.extname(file)] ?? 'application/octet-stream',
        'Accept-Ranges': 'bytes',
        'Access-Control-Allow-Origin': '*',
        'Cache-Control': 'no-store',
      };
      // One byte range (a video element seeks with them); anything else gets the whole file.
      const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
      let status = 200;
      if (range && Number(range[1]) < body.length) {
        const start = Number(range[1]);
        const end = Math.min(range[2] === '' ? body.length - 1 : Number(range[2]), body.length - 1);
        headers['Content-Range'] = `bytes ${start}-${end}/${body.length}`;
        body = body.subarray(start, end + 1);
        status = 206;
      }
      headers['Content-Length'] = body.length;
      res.writeHead(status, headers);
      res.end(req.method === 'HEAD' ? undefined : body);
      return;
    }
    res.writeHead(404, { 'Content-Length': 0 });
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The usual pair for page tests: ui/ at /ui/ and this folder's fixtures at /fixtures/.
export function standardMounts() {
  return {
    '/ui/': path.join(repoRoot, 'ui'),
    '/fixtures/': path.join(here, 'fixtures'),
  };
}

export function artifactPath(name) {
  mkdirSync(artifactsDir, { recursive: true });
  return path.join(artifactsDir, name);
}

// Starts the test host (src/shell/test_host.md): the page of `ui` with the
// real back end. `picks` are answers queued for the folder picker (a path, a
// list of paths, or null for a cancel). `update` ({ endpoint, ca, pubkey },
// each optional) points the real updater at a test's release server; `ffmpeg`
// is the program the back end runs as ffmpeg. Returns
// { origin, url, answerPicker, state, close }.
export async function startTestHost({ ui = path.join(repoRoot, 'ui'), picks = [], update = {}, ffmpeg } = {}) {
  const program = process.env.ZARVEL_TEST_HOST
    ?? path.join(repoRoot, 'build', 'tests', 'host', 'zarvel_test_host');
  const args = ['--ui', ui, '--port', '0'];
  if (update.endpoint) args.push('--update-endpoint', update.endpoint);
  if (update.ca) args.push('--update-ca', update.ca);
  if (update.pubkey) args.push('--update-pubkey', update.pubkey);
  if (ffmpeg) args.push('--ffmpeg', ffmpeg);
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const tracked = trackProcess(child);
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`test host ended (${code})`)));
  });
  const origin = line.replace(/^listening /, '').replace(/\/$/, '');
  const post = async (answer) => (await fetch(`${origin}/__test__/picker`, {
    method: 'POST', body: JSON.stringify(answer),
  })).json();
  for (const pick of picks) await post(pick);
  return {
    origin,
    url: `${origin}/`,
    answerPicker: post,
    state: async () => (await fetch(`${origin}/__test__/state`)).json(),
    close: () => tracked.end(),
  };
}
