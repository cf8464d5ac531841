// Latencies of the page in the real window (figures in bench/README.md):
//  1. switching to the next video (the → key, which loads a video exactly as a
//     click on its row of the batch list does) until its first graded frame
//     shows;
//  2. choosing a folder of 50 clips in the picker until the preview shows the
//     first clip's picture, beside the time until the preview view itself
//     shows (the scan's answer) and the scan command's own time.
// Run on an X display: DISPLAY=:N node bench/page/page_bench.mjs [rounds]
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { makeClip, tempFolder } from '../../tests/page/clips.mjs';
import { controlCentres } from '../../tests/page/layout.mjs';
import { CONTENT, startApp, waitFor, pixel, xdotool } from '../../tests/page/desktop.mjs';
import { onScreen, stop, typeIntoPicker } from './window_import.mjs';
import { repoRoot } from '../../tests/page/support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const rounds = Number(process.argv[2] ?? 15);
const app = process.env.ZARVEL_APP ?? path.join(repoRoot, 'build', 'src', 'shell', 'zarvel');
const probe = process.env.WINDOW_LATENCY ?? path.join(repoRoot, 'build', 'bench', 'page', 'window_latency');

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const latency = (...args) => execFileSync(probe, args.map(String), { encoding: 'utf8' }).trim().split(' ').map(Number);

function fakeImport(n) {
  return new Function(`
    const neutral = { brightness: 0, contrast: 1, gamma: 1, saturation: 1, vibrance: 0, temperature: 0, shadowRgb: [0, 0, 0], highlightRgb: [0, 0, 0], sharpness: 0 };
    state.presets = Array.from({ length: 8 }, (_, i) => ({ id: 'p' + i, name: 'Look', tag: 'Tag', description: '', isAuto: i === 0, params: neutral }));
    renderPresets();
    state.videos = Array.from({ length: ${n} }, (_, i) => ({ id: 'v' + i, fileName: 'clipe ' + i + '.mp4', fps: 30, width: 640, height: 360, outWidth: 640, outHeight: 360, sizeBytes: 1, durationSec: 4, slowStatus: 'lowFps' }));
    renderVideoList();
    showView('preview');
    document.querySelector('.sidebar-scroll').scrollTop = 1e6;`);
}

const tmp = tempFolder('zarvel-page-bench-');
try {
  // 1. Switching videos: red and blue clips in turn.
  const four = tmp.sub('quatro');
  ['C03030', '3050C0', 'C03030', '3050C0'].forEach((c, i) => makeClip(four, `${i + 1}.mp4`, { source: `color=c=0x${c}`, size: '1280x720', seconds: 6 }));
  let started = await startApp(app, { ...process.env, TMPDIR: tmp.dir });
  const at = await controlCentres(CONTENT.width, CONTENT.height, {
    home: { setup: null, selectors: ['#btn-pick-source'] },
    preview: { setup: fakeImport(4), selectors: ['#player-stage', '#btn-start-export'] },
  });
  const stage = at.preview['#player-stage'];
  const [sx, sy] = onScreen(started, stage);
  await typeIntoPicker(started, at, four);
  xdotool('key', 'Return');
  await sleep(3000);
  await waitFor('the first clip on the stage', () => { const [r, g, b] = pixel(sx, sy); return r > g + 40 && r > b + 40; }, 30000);
  // The rows' and the "›" button's places depend on the fonts and the file
  // names; the key needs no place.
  xdotool('windowfocus', started.window);
  await sleep(300);
  const switching = [];
  for (let i = 0; i < rounds; i++) {
    // Clips 2, 3, 4, 1, ...: blue, red, blue, red, so the stage always changes colour.
    const colour = i % 2 === 0 ? 'blue' : 'red';
    const [t] = latency('key', 'Right', 10000, sx, sy, colour);
    switching.push(t);
    await sleep(1500);
  }
  await stop(started);

  // 2. A folder of 50 clips: the first (in listing order) red, the rest grey.
  const fifty = tmp.sub('cinquenta');
  for (let i = 1; i <= 50; i++) makeClip(fifty, `clipe ${String(i).padStart(2, '0')}.mp4`, { source: i === 1 ? 'color=c=0xC03030' : 'color=c=0x808080', size: '1280x720', seconds: 2 });
  const exportButton = at.preview['#btn-start-export'];
  const toView = [];
  const toFrame = [];
  const scanRounds = Math.max(3, Math.round(rounds / 2));
  for (let i = 0; i < scanRounds; i++) {
    started = await startApp(app, { ...process.env, TMPDIR: tmp.dir });
    await typeIntoPicker(started, at, fifty);
    const [view, frame] = latency('key', 'Return', 60000,
      ...onScreen(started, exportButton), 'orange', ...onScreen(started, stage), 'red');
    toView.push(view);
    toFrame.push(frame);
    await stop(started);
  }
  console.log(JSON.stringify({
    switching_ms: { median: median(switching), all: switching },
    folder50_to_preview_view_ms: { median: median(toView), all: toView },
    folder50_to_first_frame_ms: { median: median(toFrame), all: toFrame },
  }, null, 1));
} finally {
  tmp.cleanup();
}
