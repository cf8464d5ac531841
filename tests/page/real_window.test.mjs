// The real application in its WebKitGTK window on an X display, driven as a
// person would: the import through the native folder picker, the graded
// preview, a look, the export into a folder chosen in the picker, and the
// exported files on disk. Screenshots of the four views go to the artefacts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { repoRoot, artifactPath } from './support.mjs';
import { makeClip, tempFolder } from './clips.mjs';
import { controlCentres } from './layout.mjs';
import { CONTENT, startApp, chooseFolder, click, pixel, screenshot, waitFor } from './desktop.mjs';

const executable = process.env.ZARVEL_APP ?? path.join(repoRoot, 'build', 'src', 'shell', 'zarvel');
const skip = !process.env.DISPLAY ? 'needs an X display (DISPLAY)' : false;

let tmp;
let app;

before(async () => {
  if (skip) return;
  tmp = tempFolder('zarvel-window-');
});

after(async () => {
  await app?.stop();
  tmp?.cleanup();
});

const near = (a, b, tolerance = 12) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
const ACCENT = [255, 122, 26];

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

test('import, graded preview, a look and an export in the real window', { skip }, async () => {
  const source = tmp.sub('clipes');
  for (const n of [1, 2, 3]) makeClip(source, `corrida ${n}.mp4`, { source: 'color=c=0xC03030', size: '640x360', seconds: 4 });
  const dest = path.join(tmp.dir, 'exportados');

  app = await startApp(executable, { ...process.env, TMPDIR: tmp.dir });
  const at = await controlCentres(CONTENT.width, CONTENT.height, {
    home: { setup: null, selectors: ['#btn-pick-source'] },
    preview: { setup: previewLikeAfterImport,
      selectors: ['#btn-start-export', '#preset-grid .preset-card:nth-child(8)', '#player-stage'] },
    done: { setup: () => showView('done'), selectors: ['#btn-open-dest'] },
  });
  const inWindow = (p) => [app.origin.x + p.x, app.origin.y + p.y];
  const screen = (p) => [app.frame.x + Math.round(app.origin.x + p.x), app.frame.y + Math.round(app.origin.y + p.y)];

  const pick = at.home['#btn-pick-source'];
  await waitFor('the home view', () => near(pixel(...screen(pick)), ACCENT));
  screenshot(app.window, artifactPath('window-home.png'));

  click(app.window, ...inWindow(pick));
  await chooseFolder('Escolha a pasta com os vídeos', source);
  const exportButton = at.preview['#btn-start-export'];
  await waitFor('the preview view', () => near(pixel(...screen(exportButton)), ACCENT));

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

  click(app.window, ...inWindow(exportButton));
  await chooseFolder('Escolha a pasta de destino para os vídeos exportados', dest);
  await sleep(700);  // only for the picture: the export view as it starts
  screenshot(app.window, artifactPath('window-export.png'));

  const open = at.done['#btn-open-dest'];
  await waitFor('the done view', () => near(pixel(...screen(open)), ACCENT), 240000, 250);
  screenshot(app.window, artifactPath('window-done.png'));
  assert.deepEqual(existsSync(dest) ? readdirSync(dest).sort() : [],
    ['zarvel000001.mp4', 'zarvel000002.mp4', 'zarvel000003.mp4']);
});
