// Black frames on the stage in the real window (figures in bench/README.md):
// the application playing a clip against the bare page (shell_bare_stage: the
// same web view, gl-player.js, one canvas and one video), interleaved round by
// round so that both see the same machine load. Per round and clip, each
// program is started fresh, plays the clip, and the stage's centre is
// captured COUNT times (stage_capture); a capture is black when almost all of
// its pixels are dark.
// Run on an X display: DISPLAY=:N node bench/page/stage_bench.mjs ROUNDS COUNT CLIP...
// PAGES=app or PAGES=bare runs one of the two; BARE_CSS adds rules to the bare
// page and BARE_JS runs in it (shell_bare_stage's EXTRA_CSS and EXTRA_JS), to
// try the application's rules and handlers one at a time. GAP_MS sets the
// pause between captures (150 ms unless given).
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { controlCentres } from '../../tests/page/layout.mjs';
import { CONTENT, startApp, waitFor, pixel } from '../../tests/page/desktop.mjs';
import { repoRoot } from '../../tests/page/support.mjs';
import { importFolder, onScreen, stop } from './window_import.mjs';

const [rounds = 2, count = 40, ...clips] = process.argv.slice(2);
const build = path.join(repoRoot, 'build');
const app = process.env.ZARVEL_APP ?? path.join(build, 'src', 'shell', 'zarvel');
const bare = path.join(build, 'bench', 'shell', 'shell_bare_stage');
const capture = path.join(build, 'bench', 'page', 'stage_capture');
const REGION = { width: 240, height: 120 };
const GAP_MS = process.env.GAP_MS ?? '150';

const bright = ([r, g, b]) => Math.max(r, g, b) > 60;

function captureAround([x, y]) {
  const out = execFileSync(capture, [x - REGION.width / 2, y - REGION.height / 2, REGION.width, REGION.height, count, GAP_MS].map(String), { encoding: 'utf8' });
  const [first, shares] = out.trim().split('\n');
  return { black: Number(first.split(' ')[1]), shares };
}

const load = () => execFileSync('cat', ['/proc/loadavg'], { encoding: 'utf8' }).split(' ')[0];

async function appRound(at, clip) {
  const started = await startApp(app, process.env);
  try {
    await importFolder(started, at, path.dirname(clip));
    const centre = onScreen(started, at.preview['#player-stage']);
    // A clip the web view cannot draw never shows a picture: captured all the same.
    await waitFor('a picture on the stage', () => bright(pixel(...centre)), 30000, 50).catch(() => {});
    await sleep(2000);
    return captureAround(centre);
  } finally {
    await stop(started);
  }
}

async function bareRound(clip) {
  const started = await startApp(bare, process.env, [clip, '600', process.env.BARE_CSS ?? '', process.env.BARE_JS ?? '']);
  try {
    const centre = onScreen(started, { x: 400, y: 225 });
    await waitFor('a picture on the canvas', () => bright(pixel(...centre)), 30000, 50).catch(() => {});
    await sleep(2000);
    return captureAround(centre);
  } finally {
    await stop(started);
  }
}

const at = await controlCentres(CONTENT.width, CONTENT.height, {
  home: { setup: null, selectors: ['#btn-pick-source'] },
  preview: { setup: () => showView('preview'), selectors: ['#player-stage'] },
});
for (let i = 0; i < Number(rounds); i++) {
  for (const clip of clips) {
    for (const [who, run] of [['app', () => appRound(at, clip)], ['bare', () => bareRound(clip)]].filter(([who]) => (process.env.PAGES ?? 'app,bare').split(',').includes(who))) {
      const before = load();
      const r = await run();
      const row = { round: i + 1, clip: path.basename(clip), page: who, black: r.black, of: Number(count), load: `${before}-${load()}`, darkPercent: r.shares };
      console.log(JSON.stringify(row));
    }
  }
}
