// Driving the real application window on an X display, as a person would:
// xdotool for the pointer and the keyboard, ImageMagick for screenshots and
// pixels. The positions of the page's controls come from laying the same page
// out in Chromium at the window's size.
import { execFileSync, spawn } from 'node:child_process';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { artifactPath, stalledIn, testRound, trackProcess } from './support.mjs';

export function xdotool(...args) {
  return execFileSync('xdotool', args, { encoding: 'utf8', timeout: 30000 }).trim();
}

// Polls `probe` until it returns something truthy. Gives up after `ms`, a
// limit that only a stalled program meets, or at once when a stalled test's
// programs were ended.
export async function waitFor(what, probe, ms = 120000, every = 100) {
  const end = Date.now() + ms;
  const round = testRound();
  for (;;) {
    let value;
    try {
      value = await probe();
    } catch {
      value = undefined;
    }
    if (value) return value;
    if (stalledIn(round)) throw new Error(`stalled while waiting for ${what}`);
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

// Visible windows whose title matches `name` (a regular expression).
export function findWindows(name, pid) {
  const args = ['search', '--onlyvisible'];
  if (pid) args.push('--pid', String(pid));
  args.push('--name', name);
  try {
    return xdotool(...args).split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

export function geometry(window) {
  const out = xdotool('getwindowgeometry', '--shell', window);
  const value = (key) => Number(out.match(new RegExp(`^${key}=(\\d+)`, 'm'))[1]);
  return { x: value('X'), y: value('Y'), width: value('WIDTH'), height: value('HEIGHT') };
}

// The colour [r, g, b] of one pixel of the screen.
export function pixel(x, y) {
  const out = execFileSync('import', ['-window', 'root', '-crop', `1x1+${x}+${y}`, '-depth', '8', 'txt:-'],
    { encoding: 'utf8', timeout: 30000 });
  const m = out.match(/\((\d+),(\d+),(\d+)/);
  return [Number(m[1]), Number(m[2]), Number(m[3])];
}

export function screenshot(window, file) {
  execFileSync('import', ['-window', window, file], { timeout: 30000 });
}

export function click(window, x, y) {
  xdotool('mousemove', '--window', window, String(Math.round(x)), String(Math.round(y)));
  xdotool('click', '1');
}

// Answers the GTK folder picker titled `title` with `folder` as a keyboard
// user would: Ctrl+L, the path typed into the location field, one Return.
// A relative `folder` is taken from the folder the picker opened in.
export async function chooseFolder(title, folder) {
  const [dialog] = await waitFor(`the picker "${title}"`, () => {
    const found = findWindows(title);
    return found.length ? found : null;
  });
  xdotool('windowfocus', '--sync', dialog);
  xdotool('key', '--clearmodifiers', 'ctrl+l');
  xdotool('type', '--delay', '5', folder.endsWith('/') ? folder : folder + '/');
  xdotool('key', 'Return');
  await waitFor(`the picker "${title}" to close`, () => findWindows(title).length === 0);
}

// The page's web processes: the children of `pid` that WebKit started for it.
export function pageProcesses(pid) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;  // ended meanwhile
    }
    // "pid (comm) state ppid ..."; comm is cut to 15 characters.
    const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (parent === pid && comm.startsWith('WebKitWebProc')) found.push(Number(name));
  }
  return found;
}

// Whether the page process `pid` has told the application its pid. WebKit
// starts each web process as "WebKitWebProcess ID SOCKET PID_SOCKET" and
// aborts the whole application when the process dies before it has written
// to PID_SOCKET, which it closes once it has; no crash of a running page comes
// that early, so a test ends a page process only after that. The number is
// soon taken again, often by another socket: the inherited one is told apart
// by its missing close-on-exec flag, which every descriptor the process opens
// itself carries.
const O_CLOEXEC = 0o2000000;
export function pageProcessReported(pid) {
  const pidSocket = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[3];
  try {
    if (!readlinkSync(`/proc/${pid}/fd/${pidSocket}`).startsWith('socket:')) return true;
    const flags = /^flags:\s*([0-7]+)/m.exec(readFileSync(`/proc/${pid}/fdinfo/${pidSocket}`, 'utf8'));
    return flags !== null && (parseInt(flags[1], 8) & O_CLOEXEC) !== 0;
  } catch (error) {
    return error.code === 'ENOENT';
  }
}

// The page's area inside the window: the configured content size, centred
// between the window's side borders, with its title bar above (GTK draws the
// decorations itself when no window manager runs).
export const CONTENT = { width: 1240, height: 800 };
function pageOrigin(frame) {
  const side = Math.max(0, Math.round((frame.width - CONTENT.width) / 2));
  return { x: side, y: Math.max(0, frame.height - CONTENT.height - side) };
}

// Closes the window as its user does: the close button at the right of the
// title bar (GTK draws it itself when no window manager runs).
export function closeWindow(app) {
  click(app.window, app.frame.width - 27, 20);
}

// Starts the application; returns { child, window, frame, origin, stop,
// stderr } once its window shows; `origin` is where the page's (0, 0) stands
// in the window. The application leads a process group of its own, with
// WebKit's helpers and the ffmpeg runs it starts: `stop` ends the whole group,
// and so does a stalled test or the end of the test file, whatever ends it. A
// failed test leaves a screenshot of the whole screen. Its standard error,
// when `stdio` pipes it, is passed on and kept in `stderr()`.
export async function startApp(executable, env, args = [], stdio = ['ignore', 'inherit', 'pipe']) {
  const child = spawn(executable, args, { env, stdio, detached: true });
  let errors = '';
  child.stderr?.on('data', (chunk) => {
    errors += chunk;
    process.stderr.write(chunk);
  });
  const tracked = trackProcess(child, {
    group: true,
    show: async (prefix) => execFileSync('import', ['-window', 'root', artifactPath(`${prefix}-screen.png`)],
      { timeout: 30000 }),
  });
  try {
    const found = await waitFor('the application window', () => {
      if (child.exitCode !== null || child.signalCode !== null) return 'ended';
      const windows = findWindows('^Zarvel$', child.pid);
      return windows.length ? windows : null;
    });
    if (found === 'ended') throw new Error('the application ended before its window showed');
    const [window] = found;
    const frame = geometry(window);
    return { child, window, frame, origin: pageOrigin(frame), stop: () => tracked.end(), stderr: () => errors };
  } catch (error) {
    await tracked.end();
    throw error;
  }
}
