// CPU of the web process while the preview is paused (figures in
// bench/README.md): per round and clip, each build of the program given is
// started fresh, imports the clip's folder through the picker, plays for a
// while, is paused with Space, and the web process's CPU time and resident
// memory are read from /proc over SECONDS. Builds alternate within a round so
// that both see the same machine load.
// Run on an X display:
//   DISPLAY=:N node bench/page/paused_cpu.mjs ROUNDS SECONDS APP... -- CLIP...
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { controlCentres } from '../../tests/page/layout.mjs';
import { CONTENT, startApp, xdotool } from '../../tests/page/desktop.mjs';
import { importFolder, stop } from './window_import.mjs';

const args = process.argv.slice(2);
const [rounds, seconds] = args.slice(0, 2).map(Number);
const split = args.indexOf('--');
const apps = args.slice(2, split);
const clips = args.slice(split + 1);
const TICKS = 100;  // clock ticks per second (getconf CLK_TCK on Linux)

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];

// The web process started by the program (a child of the program or of its children).
function webProcess(pid) {
  const out = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,comm='], { encoding: 'utf8' });
  const rows = out.trim().split('\n').map((l) => l.trim().split(/\s+/));
  const family = new Set([String(pid)]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [p, pp] of rows) if (family.has(pp) && !family.has(p)) { family.add(p); grew = true; }
  }
  const web = rows.find(([p, , comm]) => family.has(p) && comm.startsWith('WebKitWebProces'));
  return web ? Number(web[0]) : null;
}

function cpuTicks(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);  // utime + stime
}
const residentMiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

async function round(at, app, clip) {
  const started = await startApp(app, process.env);
  try {
    await importFolder(started, at, path.dirname(clip));
    await sleep(10000);
    xdotool('windowfocus', started.window);
    await sleep(300);
    xdotool('key', 'space');
    await sleep(3000);
    const web = webProcess(started.child.pid);
    const before = load();
    const t0 = cpuTicks(web);
    const start = process.hrtime.bigint();
    await sleep(seconds * 1000);
    const cpu = cpuTicks(web) - t0;
    const wall = Number(process.hrtime.bigint() - start) / 1e9;
    return { cpuPercent: Math.round((cpu / TICKS / wall) * 100), residentMiB: Math.round(residentMiB(web)), load: `${before}-${load()}` };
  } finally {
    await stop(started);
  }
}

const at = await controlCentres(CONTENT.width, CONTENT.height, { home: { setup: null, selectors: ['#btn-pick-source'] } });
for (let i = 0; i < rounds; i++) {
  for (const clip of clips) {
    for (const app of apps) {
      console.log(JSON.stringify({ round: i + 1, clip: path.basename(clip), app, ...(await round(at, app, clip)) }));
    }
  }
}
