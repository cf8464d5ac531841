// Closing the real window while a command runs an outside tool, as a user
// does: during the scan of a large folder, during a clip's analysis and while
// a preview copy is made. The application ends (status 0) without waiting for
// the command, the tool's runs end with it, and no partial preview copy stays.
// The tools are stand-ins that note their pid and then never end by
// themselves, so that only the close can end them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { artifactPath, repoRoot } from './support.mjs';
import { makeClip, tempFolder } from './clips.mjs';
import { controlCentres } from './layout.mjs';
import { CONTENT, startApp, chooseFolder, click, closeWindow, screenshot, waitFor } from './desktop.mjs';

const toolsApp = process.env.ZARVEL_TOOLS_WINDOW_APP ??
  path.join(repoRoot, 'build', 'tests', 'shell', 'zarvel_tools_window_app');
const skip = !process.env.DISPLAY ? 'needs an X display (DISPLAY)'
  : !existsSync(toolsApp) ? `needs ${toolsApp}` : false;

let tmp;
let app;

before(() => {
  if (!skip) tmp = tempFolder('zarvel-closing-');
});

after(async () => {
  await app?.stop();
  tmp?.cleanup();
});

// A stand-in for a tool: a run whose arguments match `stallWhen` (a shell
// `case` pattern of the whole argument list) writes "parte" into its last
// argument when `writes`, notes its pid in `pids` and waits to be ended;
// any other run is the real tool's.
function standIn(name, realTool, stallWhen, pids, { writes = false } = {}) {
  const file = path.join(tmp.dir, name);
  writeFileSync(file, `#!/bin/sh
case "$*" in
  ${stallWhen})
    for last; do :; done
    ${writes ? 'printf parte > "$last"' : ':'}
    echo $$ > "${pids}/$$"
    exec sleep 3600 ;;
esac
exec ${realTool} "$@"
`, { mode: 0o755 });
  return file;
}

// Whether process `pid` still runs (a zombie waiting for its reaper does not).
function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

// How the application ended, { code, signal }, or null when it still runs
// after `ms`: a bound only a program that waits for its command meets.
function endedWithin(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), ms);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal });
    });
  });
}

// Starts the application with the stand-ins, imports `source` through the
// folder picker, waits until a stand-in has noted its pid, closes the window
// and checks that the application and every stand-in run have ended.
async function closeWhileAToolRuns({ source, ffmpeg, ffprobe, pids, shot, whileRunning = () => {} }) {
  await app?.stop();
  app = await startApp(toolsApp, { ...process.env, TMPDIR: tmp.dir }, [ffmpeg, ffprobe]);
  const at = await controlCentres(CONTENT.width, CONTENT.height, {
    home: { setup: null, selectors: ['#btn-pick-source'] },
  });
  const pick = at.home['#btn-pick-source'];
  click(app.window, app.origin.x + pick.x, app.origin.y + pick.y);
  await chooseFolder('Escolha a pasta com os vídeos', source);
  const started = await waitFor('a stand-in run', () => {
    const noted = readdirSync(pids);
    return noted.length ? noted : null;
  });
  screenshot(app.window, artifactPath(shot));
  whileRunning();

  const closedAt = Date.now();
  closeWindow(app);
  const end = await endedWithin(app.child, 30000);
  assert.ok(end, 'the application still runs 30 s after its window was closed');
  console.log(`# ${shot}: ended ${Date.now() - closedAt} ms after the close`);
  assert.deepEqual(end, { code: 0, signal: null });
  const noted = readdirSync(pids).map(Number);
  assert.ok(noted.length >= started.length);
  await waitFor('the stand-in runs to end', () => noted.every((pid) => !running(pid)), 30000);
}

test('closing the window during the scan of a large folder ends the application and its probes', { skip }, async () => {
  const source = tmp.sub('muitos');
  const clip = makeClip(tmp.sub('um'), 'volta.mp4', { seconds: 1, size: '64x48' });
  for (let n = 1; n <= 300; n++) copyFileSync(clip, path.join(source, `volta ${n}.mp4`));
  const pids = tmp.sub('probes');
  const ffprobe = standIn('ffprobe-lento', 'ffprobe', '*', pids);
  await closeWhileAToolRuns({ source, ffmpeg: 'ffmpeg', ffprobe, pids, shot: 'closing-mid-scan.png' });
});

test('closing the window during a clip analysis ends the application and its ffmpeg', { skip }, async () => {
  const source = tmp.sub('analise');
  makeClip(source, 'treino.mp4', { seconds: 1 });
  const pids = tmp.sub('analyses');
  const ffmpeg = standIn('ffmpeg-analise', 'ffmpeg', '*signalstats*', pids);
  await closeWhileAToolRuns({ source, ffmpeg, ffprobe: 'ffprobe', pids, shot: 'closing-mid-analysis.png' });
});

test('closing the window while a preview copy is made leaves no partial copy', { skip }, async () => {
  // A file the window cannot play: the page asks for a preview copy.
  const source = tmp.sub('ilegivel');
  writeFileSync(path.join(source, 'quebrado.mp4'), 'not a video at all');
  const pids = tmp.sub('copies');
  // The analysis fails at once (the default measurements stand in); the copy
  // writes part of its file and waits.
  const ffmpeg = standIn('ffmpeg-copia', 'false', '*zarvel_preview_*', pids, { writes: true });
  const copies = path.join(tmp.dir, `zarvel-preview-${process.getuid()}`);
  await closeWhileAToolRuns({
    source, ffmpeg, ffprobe: 'ffprobe', pids, shot: 'closing-mid-copy.png',
    whileRunning: () => assert.equal(readdirSync(copies).length, 1, 'the partial copy, while it is made'),
  });
  assert.deepEqual(readdirSync(copies), [], 'nothing of the copy left in the preview folder');
});
