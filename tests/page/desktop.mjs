// Driving the real application window on an X display, as a person would:
// xdotool for the pointer and the keyboard, ImageMagick for screenshots and
// pixels. The positions of the page's controls come from laying the same page
// out in Chromium at the window's size.
import { execFileSync, spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';

export function xdotool(...args) {
  return execFileSync('xdotool', args, { encoding: 'utf8', timeout: 30000 }).trim();
}

// Polls `probe` until it returns something truthy or `ms` pass.
export async function waitFor(what, probe, ms = 20000, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    let value;
    try {
      value = await probe();
    } catch {
      value = undefined;
    }
    if (value) return value;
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

// Answers the GTK folder picker titled `title` with `folder`, through its
// location field, as a user who types the path would.
export async function chooseFolder(title, folder) {
  const [dialog] = await waitFor(`the picker "${title}"`, () => {
    const found = findWindows(title);
    return found.length ? found : null;
  });
  await sleep(400);
  xdotool('windowfocus', dialog);
  await sleep(200);
  // Out of the "Recent" list, where a typed path cannot be opened.
  xdotool('key', '--clearmodifiers', 'alt+Home');
  await sleep(500);
  xdotool('key', '--clearmodifiers', 'ctrl+l');
  await sleep(200);
  xdotool('type', '--delay', '5', folder.endsWith('/') ? folder : folder + '/');
  await sleep(500);
  // Return opens the typed folder; should the field only have completed the
  // name, the next Return does it. None is sent once the picker has closed.
  for (let i = 0; i < 3 && findWindows(title).length > 0; i++) {
    xdotool('key', 'Return');
    await sleep(800);
  }
  await waitFor(`the picker "${title}" to close`, () => findWindows(title).length === 0, 10000);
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

// Starts the application; returns { child, window, frame, origin } once its
// window shows; `origin` is where the page's (0, 0) stands in the window.
export async function startApp(executable, env, args = [], stdio = ['ignore', 'inherit', 'inherit']) {
  const child = spawn(executable, args, { env, stdio });
  // Never leave the window behind, whatever ends the test.
  process.once('exit', () => child.exitCode === null && child.kill('SIGKILL'));
  const [window] = await waitFor('the application window', () => {
    const found = findWindows('^Zarvel$', child.pid);
    return found.length ? found : null;
  });
  const frame = geometry(window);
  return { child, window, frame, origin: pageOrigin(frame) };
}
