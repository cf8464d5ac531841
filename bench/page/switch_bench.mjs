// Switching videos in the real window against the bare page (figures in
// bench/README.md): the time from the → key until the stage shows the next
// clip's first graded frame, in the application and in shell_bare_stage (the
// same web view, gl-player.js, one canvas and one video whose source the key
// changes). Sessions alternate, application then bare page, so that both see
// the same machine load: each session is a fresh program that shows the first
// clip, then takes SWITCHES switches, 1.5 s apart, through four clips coloured
// red and blue in turn. In the application each clip is analysed the first
// time it is shown (an ffmpeg run beside that switch): those switches are
// marked `first`. More than one APP (other builds) join the alternation.
// BARE names another shell_bare_stage; BARE_CSS and BARE_JS are passed to it
// (its EXTRA_CSS and EXTRA_JS). BARE_VARIANTS, a JSON object of names and
// style rules, makes one bare page per variant in the turns, to try the
// application's rules on the bare page one at a time; PAGES=bare leaves the
// applications out.
// Run on an X display: DISPLAY=:N node bench/page/switch_bench.mjs ROUNDS [SWITCHES] [APP...]
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { makeClip, tempFolder } from '../../tests/page/clips.mjs';
import { controlCentres } from '../../tests/page/layout.mjs';
import { CONTENT, startApp, waitFor, pixel, xdotool } from '../../tests/page/desktop.mjs';
import { repoRoot } from '../../tests/page/support.mjs';
import { importFolder, onScreen, stop } from './window_import.mjs';

const [rounds = 5, switches = 6, ...given] = process.argv.slice(2);
const build = path.join(repoRoot, 'build');
const apps = given.length ? given : [path.join(build, 'src', 'shell', 'zarvel')];
const bare = process.env.BARE ?? path.join(build, 'bench', 'shell', 'shell_bare_stage');
const probe = process.env.WINDOW_LATENCY ?? path.join(build, 'bench', 'page', 'window_latency');
const COLOURS = ['C03030', '3050C0', 'C03030', '3050C0'];

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const isRed = ([r, g, b]) => r > g + 40 && r > b + 40;

// Switch i (from 0) shows clip i + 2 of the four: blue, red, blue, red, ...
async function switchAll(started, centre) {
  await waitFor('the first clip on the stage', () => isRed(pixel(...centre)), 60000, 50);
  xdotool('windowfocus', started.window);
  await sleep(1500);
  const times = [];
  for (let i = 0; i < Number(switches); i++) {
    const colour = i % 2 === 0 ? 'blue' : 'red';
    const out = execFileSync(probe, ['key', 'Right', '20000', ...centre, colour].map(String), { encoding: 'utf8' });
    times.push(Math.round(Number(out.trim())));
    await sleep(1500);
  }
  return times;
}

async function appSession(app, at, folder) {
  const started = await startApp(app, process.env);
  try {
    await importFolder(started, at, folder);
    return await switchAll(started, onScreen(started, at.preview['#player-stage']));
  } finally {
    await stop(started);
  }
}

async function bareSession(clips, css) {
  const started = await startApp(bare, process.env, [clips[0], '600', css, process.env.BARE_JS ?? '', ...clips.slice(1)]);
  try {
    return await switchAll(started, onScreen(started, { x: 400, y: 225 }));
  } finally {
    await stop(started);
  }
}

const tmp = tempFolder('zarvel-switch-bench-');
try {
  const folder = tmp.sub('quatro');
  const clips = COLOURS.map((c, i) => makeClip(folder, `${i + 1}.mp4`, { source: `color=c=0x${c}`, size: '1280x720', seconds: 6 }));
  const at = await controlCentres(CONTENT.width, CONTENT.height, {
    home: { setup: null, selectors: ['#btn-pick-source'] },
    preview: { setup: () => showView('preview'), selectors: ['#player-stage'] },
  });
  const variants = Object.entries(JSON.parse(process.env.BARE_VARIANTS ?? 'null') ?? { bare: process.env.BARE_CSS ?? '' });
  const pages = [
    ...(process.env.PAGES === 'bare' ? [] : apps.map((app) => [app, () => appSession(app, at, folder)])),
    ...variants.map(([name, css]) => [name, () => bareSession(clips, css)]),
  ];
  const all = new Map(pages.map(([who]) => [who, { first: [], again: [] }]));
  for (let round = 1; round <= Number(rounds); round++) {
    for (const [who, run] of pages) {
      const before = load();
      const times = await run();
      // Clips 2, 3 and 4 are analysed on the first three switches.
      times.forEach((t, i) => all.get(who)[apps.includes(who) && i < 3 ? 'first' : 'again'].push(t));
      console.log(JSON.stringify({ round, page: who, ms: times, load: `${before}-${load()}` }));
    }
  }
  for (const [who, { first, again }] of all) {
    const summary = (xs) => (xs.length ? { median: median(xs), min: Math.min(...xs), max: Math.max(...xs), n: xs.length } : null);
    console.log(JSON.stringify({ page: who, analysed_alongside: summary(first), known: summary(again), all: summary([...first, ...again]) }));
  }
} finally {
  tmp.cleanup();
}
