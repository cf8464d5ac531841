// Where an import's time goes in the real window (figures in bench/README.md).
// Each program given is built with import_trace.patch applied, which prints
// "TRACE <wall-clock ms> <step>" from the shell (picker answer, each command's
// arrival, start and end on the command thread) and from the page (its steps
// from the picker's answer to the first analysis). Per round, each program is
// started fresh; the folder is typed into the picker and window_latency sends
// Return and waits until the stepper's second dot turns orange (`showView`
// marks it in the same task as it shows the preview view, so the view is on
// the screen), the preview's export button turns orange (it is enabled again
// once the first clip's analysis has answered) and the stage's centre turns
// red (the first clip's picture). Every step is printed in milliseconds after
// Return.
//   DISPLAY=:N node bench/page/import_trace.mjs ROUNDS FOLDER APP...
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { controlCentres } from '../../tests/page/layout.mjs';
import { CONTENT, startApp } from '../../tests/page/desktop.mjs';
import { repoRoot } from '../../tests/page/support.mjs';
import { onScreen, stop, typeIntoPicker } from './window_import.mjs';

const [rounds, folder, ...apps] = process.argv.slice(2);
const probe = process.env.WINDOW_LATENCY ?? path.join(repoRoot, 'build', 'bench', 'page', 'window_latency');
const STEP_DOT = '.stepper div.step:nth-of-type(2) .dot';
// Left of the dot's centre, clear of its digit.
const dotPoint = (p) => ({ x: p.x - 6, y: p.y });
const oneVideo = new Function(`state.videos = [{ id: 'v1', fileName: 'a', fps: 30, width: 640, height: 360, outWidth: 640,
  outHeight: 360, sizeBytes: 1, durationSec: 4, slowStatus: 'lowFps' }]; renderVideoList(); showView('preview');`);
const at = await controlCentres(CONTENT.width, CONTENT.height, {
  home: { setup: null, selectors: ['#btn-pick-source'] },
  preview: { setup: oneVideo, selectors: [STEP_DOT, '#btn-start-export', '#player-stage'] },
});

async function round(app) {
  const started = await startApp(app, process.env, [], ['ignore', 'pipe', 'pipe']);
  const lines = [];
  for (const stream of [started.child.stdout, started.child.stderr]) {
    stream.on('data', (d) => { for (const l of String(d).split('\n')) if (l.includes('TRACE ')) lines.push(l.slice(l.indexOf('TRACE '))); });
  }
  try {
    await typeIntoPicker(started, at, folder);
    const returned = Date.now();
    const [view, ready, picture] = execFileSync(probe, ['key', 'Return', '60000',
      ...onScreen(started, dotPoint(at.preview[STEP_DOT])), 'orange',
      ...onScreen(started, at.preview['#btn-start-export']), 'orange',
      ...onScreen(started, at.preview['#player-stage']), 'red'].map(String), { encoding: 'utf8' }).trim().split(' ').map(Number);
    await sleep(1500);
    const steps = {};
    for (const l of lines) {
      const [, t, step, name] = l.split(' ');
      const key = name ? `${step} ${name}` : step;
      if (Number(t) >= returned && !(key in steps)) steps[key] = Number(t) - returned;
    }
    return { load: readFileSync('/proc/loadavg', 'utf8').split(' ')[0], view: Math.round(view), ready: Math.round(ready), picture: Math.round(picture), steps };
  } finally {
    await stop(started);
  }
}

for (let i = 0; i < Number(rounds); i++) {
  for (const app of apps) console.log(JSON.stringify({ round: i + 1, app, ...(await round(app)) }));
}
