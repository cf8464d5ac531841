// The real application in its WebKitGTK window on an X display, driven as a
// person would: the import through the native folder picker by keyboard, the
// graded preview, a look, the page's process ending under it, the export into
// a folder typed in the picker, and the exported files on disk; the window
// closed in the middle of an export; and a page that keeps dying in the middle
// of an export, once coming back on the batch and once given up. Screenshots
// of the views go to the artefacts (and one of the screen when a step fails).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { repoRoot, artifactPath } from './support.mjs';
import { makeClip, tempFolder } from './clips.mjs';
import { controlCentres } from './layout.mjs';
import {
  CONTENT, startApp, chooseFolder, click, closeWindow, findWindows, pageProcesses, pageProcessReported, pixel, screenshot, waitFor,
  xdotool,
} from './desktop.mjs';

const executable = process.env.ZARVEL_APP ?? path.join(repoRoot, 'build', 'src', 'shell', 'zarvel');
const skip = !process.env.DISPLAY ? 'needs an X display (DISPLAY)' : false;

let tmp;
let app;

before(async () => {
  if (skip) return;
  tmp = tempFolder('zarvel-window-');
});

// How the application ended: { code, signal }.
function ended(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
}

after(async () => {
  await app?.stop();
  tmp?.cleanup();
});

// A point of the export button's orange away from its label, which stands in
// its middle on one line: inside its round right end, which stands at the
// sidebar's edge whatever width the system's font gives the label.
const orangeEnd = (button) => ({ x: button.right - 8, y: button.y });
const near = (a, b, tolerance = 12) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
const ACCENT = [255, 122, 26];
const ACCENT_DEEP = [200, 82, 0];

// Fills the page with stand-in looks and videos so that the sidebar stands as
// after an import of three clips.
function previewLikeAfterImport() {
  const neutral = { brightness: 0, contrast: 1, gamma: 1, saturation: 1, vibrance: 0, temperature: 0,
    shadowRgb: [0, 0, 0], highlightRgb: [0, 0, 0], sharpness: 0 };
  state.presets = Array.from({ length: 8 }, (_, i) => ({ id: `p${i}`, name: 'Look', tag: 'Tag',
    description: '', isAuto: i === 0, params: neutral }));
  renderPresets();
  state.videos = [1, 2, 3].map((i) => ({ id: `v${i}`, fileName: `clipe ${i}.mp4`, fps: 30, width: 640,
    height: 360, outWidth: 640, outHeight: 360, sizeBytes: 1, durationSec: 4, slowStatus: 'lowFps' }));
  renderVideoList();
  showView('preview');
}

test('import, graded preview, a look, a crashed page and an export in the real window', { skip }, async () => {
  const source = tmp.sub('clipes');
  for (const n of [1, 2, 3]) makeClip(source, `corrida ${n}.mp4`, { source: 'color=c=0xC03030', size: '640x360', seconds: 4 });
  // A sub-folder, which the picker's completion offers for the typed folder.
  makeClip(tmp.sub('clipes/antigos'), 'outro.mp4', { seconds: 1 });
  const sourceTitle = 'Escolha a pasta com os vídeos';
  const destTitle = 'Escolha a pasta de destino para os vídeos exportados';

  app = await startApp(executable, { ...process.env, TMPDIR: tmp.dir });
  try {
    const at = await controlCentres(CONTENT.width, CONTENT.height, {
      home: { setup: null, selectors: ['#btn-pick-source'] },
      preview: { setup: previewLikeAfterImport,
        selectors: ['#btn-start-export', '#preset-grid .preset-card:nth-child(8)', '#player-stage'] },
      done: { setup: () => showView('done'), selectors: ['#btn-open-dest'] },
    });
    const inWindow = (p) => [app.origin.x + p.x, app.origin.y + p.y];
    const screen = (p) => [app.frame.x + Math.round(app.origin.x + p.x), app.frame.y + Math.round(app.origin.y + p.y)];

    const pick = at.home['#btn-pick-source'];
    const homeShows = () => waitFor('the home view', () => near(pixel(...screen(pick)), ACCENT));
    const exportButton = at.preview['#btn-start-export'];
    const previewShows = () => waitFor('the preview view', () => near(pixel(...screen(orangeEnd(exportButton))), ACCENT));
    await homeShows();
    screenshot(app.window, artifactPath('window-home.png'));

    click(app.window, ...inWindow(pick));
    await chooseFolder(sourceTitle, source);
    await previewShows();

    // The black-and-white look, the last card: the red clip turns grey.
    const card = at.preview['#preset-grid .preset-card:nth-child(8)'];
    click(app.window, ...inWindow(card));
    const stage = at.preview['#player-stage'];
    const grey = await waitFor('a grey picture on the stage', () => {
      const [r, g, b] = pixel(...screen(stage));
      return r > 40 && Math.abs(r - g) < 10 && Math.abs(g - b) < 10 ? [r, g, b] : null;
    });
    assert.ok(grey);
    screenshot(app.window, artifactPath('window-preview.png'));

    // The page's process dies: the window shows the page again, which answers
    // commands (the import goes through once more).
    const pages = pageProcesses(app.child.pid);
    assert.ok(pages.length > 0, 'no web process of the window found');
    for (const pid of pages) process.kill(pid, 'SIGKILL');
    await homeShows();
    click(app.window, ...inWindow(pick));
    await chooseFolder(sourceTitle, source);
    await previewShows();

    // The destination picker opens in the folder chosen last: a bare name
    // typed there is a folder beside the clips.
    click(app.window, ...inWindow(exportButton));
    await chooseFolder(destTitle, 'exportados');
    await sleep(700);  // only for the picture: the export view as it starts
    screenshot(app.window, artifactPath('window-export.png'));

    const open = at.done['#btn-open-dest'];
    await waitFor('the done view', () => near(pixel(...screen(open)), ACCENT), 240000, 250);
    screenshot(app.window, artifactPath('window-done.png'));
  } catch (error) {
    screenshot('root', artifactPath('window-failure.png'));
    throw error;
  }
  const dest = path.join(source, 'exportados');
  assert.deepEqual(existsSync(dest) ? readdirSync(dest).sort() : [],
    ['zarvel000001.mp4', 'zarvel000002.mp4', 'zarvel000003.mp4']);
  assert.doesNotMatch(app.stderr(), /-CRITICAL/);
});

// Imports the clips of `source` through the picker and exports them into
// `dest`, in the window of `app`, as its user does.
async function importAndExport(app, source, dest) {
  const at = await controlCentres(CONTENT.width, CONTENT.height, {
    home: { setup: null, selectors: ['#btn-pick-source'] },
    preview: { setup: previewLikeAfterImport, selectors: ['#btn-start-export'] },
  });
  const inWindow = (p) => [app.origin.x + p.x, app.origin.y + p.y];
  const screen = (p) => [app.frame.x + Math.round(app.origin.x + p.x), app.frame.y + Math.round(app.origin.y + p.y)];
  const pick = at.home['#btn-pick-source'];
  await waitFor('the home view', () => near(pixel(...screen(pick)), ACCENT));
  click(app.window, ...inWindow(pick));
  await chooseFolder('Escolha a pasta com os vídeos', source);
  const exportButton = at.preview['#btn-start-export'];
  await waitFor('the preview view', () => near(pixel(...screen(orangeEnd(exportButton))), ACCENT));
  click(app.window, ...inWindow(exportButton));
  await chooseFolder('Escolha a pasta de destino para os vídeos exportados', dest);
}

const temporaries = (dir) => (existsSync(dir) ? readdirSync(dir) : []).filter((f) => f.endsWith('.tmp.mp4'));
const digest = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

// Processes (any) whose command line mentions `text`.
function processesMentioning(text) {
  return readdirSync('/proc').filter((pid) => /^\d+$/.test(pid)).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(text);
    } catch {
      return false;
    }
  });
}

test('closing the window mid-export ends the application and leaves no partial file', { skip }, async () => {
  await app?.stop();
  const source = tmp.sub('treinos');
  const clips = [1, 2].map((n) => makeClip(source, `treino ${n}.mp4`, { size: '1280x720', seconds: 10 }));
  const sums = clips.map(digest);
  const dest = path.join(tmp.dir, 'fechado');

  app = await startApp(executable, { ...process.env, TMPDIR: tmp.dir });
  await importAndExport(app, source, dest);

  // Close while the clips are being written.
  await waitFor('a clip being written', () => temporaries(dest).some((f) => statSync(path.join(dest, f)).size > 0));
  screenshot(app.window, artifactPath('window-closing-mid-export.png'));
  closeWindow(app);
  const { code, signal } = await ended(app.child);
  assert.equal(signal, null);
  assert.equal(code, 0);

  assert.deepEqual(temporaries(dest), [], 'no partial file left');
  await waitFor('its ffmpeg runs to end', () => processesMentioning(source).length === 0);
  assert.deepEqual(temporaries(dest), [], 'none written after the end either');
  assert.deepEqual(clips.map(digest), sums, 'sources untouched');
});

test('a page that dies mid-export comes back on the batch with its cancel, which leaves nothing', { skip }, async () => {
  await app?.stop();
  const source = tmp.sub('dia');
  // A day at one frame a second: still encoding whenever the test cancels.
  makeClip(source, 'dia inteiro.mp4', { source: 'color=c=0x3050C0:r=1', size: '64x48', rate: '1', seconds: 86400 });
  const dest = path.join(tmp.dir, 'recarregada');

  app = await startApp(executable, { ...process.env, TMPDIR: tmp.dir });
  try {
    const at = await controlCentres(CONTENT.width, CONTENT.height, {
      export: { setup: () => showView('export'), selectors: ['.stepper .step:nth-of-type(3) .dot', '#btn-cancel-export'] },
    });
    const inWindow = (p) => [app.origin.x + p.x, app.origin.y + p.y];
    const screen = (p) => [app.frame.x + Math.round(app.origin.x + p.x), app.frame.y + Math.round(app.origin.y + p.y)];
    // The third step's dot (left of its digit): lit while the export view
    // shows, darker once the done view shows (its step done).
    const dot = at.export['.stepper .step:nth-of-type(3) .dot'];
    const lastStep = () => pixel(...screen({ x: dot.x - 6, y: dot.y }));
    const exportShows = () => near(lastStep(), ACCENT);
    const doneShows = () => near(lastStep(), ACCENT_DEEP);

    await importAndExport(app, source, dest);
    await waitFor('the clip being written', () => temporaries(dest).length > 0);
    await waitFor('the export view', exportShows);

    const pages = pageProcesses(app.child.pid);
    for (const pid of pages) process.kill(pid, 'SIGKILL');
    await waitFor('the page loaded again', () => pageProcesses(app.child.pid).some((pid) => !pages.includes(pid)));
    // Until the new page has painted, the window may still show the dead
    // page's last picture: "Cancelar lote" is pressed whenever the export view
    // shows, until the batch's done view comes (a second cancel changes
    // nothing). A press that reached the new page's home view, before the
    // batch showed there, opened the import picker (its button stands where
    // the cancel does): that picker is closed unanswered. The picture kept is
    // that of the last press, the one that cancelled the batch.
    await waitFor('the done view of the cancelled batch', () => {
      if (doneShows()) return true;
      for (const picker of findWindows('^Escolha a pasta com os vídeos$')) {
        xdotool('windowfocus', '--sync', picker);
        xdotool('key', 'Escape');
        return false;
      }
      if (exportShows()) {
        screenshot(app.window, artifactPath('window-export-after-page-death.png'));
        click(app.window, ...inWindow(at.export['#btn-cancel-export']));
      }
      return false;
    }, 240000, 500);
    screenshot(app.window, artifactPath('window-done-after-page-death.png'));
  } catch (error) {
    screenshot('root', artifactPath('window-failure.png'));
    throw error;
  }
  assert.deepEqual(readdirSync(dest), [], 'nothing left in the folder, and no clip finished');
  await waitFor('its ffmpeg run to end', () => processesMentioning(source).length === 0);
  assert.equal(app.child.exitCode, null, 'the application goes on');
});

// A build of the application whose page's deaths count over a day (a slow
// start of its process on a loaded machine must not spread them apart).
const crashApp = process.env.ZARVEL_CRASH_WINDOW_APP ??
  path.join(repoRoot, 'build', 'tests', 'shell', 'zarvel_crash_window_app');
const crashSkip = skip || (!existsSync(crashApp) ? `needs ${crashApp}` : false);

// An ffmpeg whose exports never end: each writes its first bytes and waits
// to be ended with the application; any other run fails (the batch then
// takes the software encoder and the default measurements).
const STALLING_FFMPEG = `#!/bin/sh
for out; do :; done
case "$out" in
  /proc/self/fd/*) printf 'parte' > "$out"; exec sleep 3600 ;;
esac
exit 1
`;

test('a page that keeps dying mid-export: the window says so, the application ends and leaves no partial file',
  { skip: crashSkip }, async () => {
    await app?.stop();
    const source = tmp.sub('provas');
    for (const n of [1, 2]) makeClip(source, `prova ${n}.mp4`, { seconds: 2 });
    const dest = path.join(tmp.dir, 'pagina-parada');
    const ffmpeg = path.join(tmp.dir, 'ffmpeg-parado');
    writeFileSync(ffmpeg, STALLING_FFMPEG, { mode: 0o755 });

    app = await startApp(crashApp, { ...process.env, TMPDIR: tmp.dir }, [ffmpeg]);
    await importAndExport(app, source, dest);
    await waitFor('a clip being written', () => temporaries(dest).some((f) => statSync(path.join(dest, f)).size > 0));

    // The page's process is ended each time one has started, until the
    // window gives up on it and says so.
    const title = 'A janela do Zarvel parou de funcionar';
    let kills = 0;
    const [dialog] = await waitFor('the message that the window stopped working', () => {
      const shown = findWindows(`^${title}$`);
      if (shown.length) return shown;
      for (const pid of pageProcesses(app.child.pid)) {
        try {
          if (!pageProcessReported(pid)) continue;
          process.kill(pid, 'SIGKILL');
          kills++;
        } catch {
          // ended meanwhile
        }
      }
      return null;
    }, 240000, 50);
    assert.ok(kills >= 4, `only ${kills} page processes ended`);
    screenshot('root', artifactPath('window-page-stopped.png'));
    assert.ok(temporaries(dest).length > 0, 'the export still runs behind the message');

    xdotool('windowfocus', '--sync', dialog);
    xdotool('key', 'Return');
    const { code, signal } = await ended(app.child);
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.deepEqual(readdirSync(dest), [], 'no partial file left, and no file finished');
  });
