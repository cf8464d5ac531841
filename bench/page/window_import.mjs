// Importing a folder in a started application window, as a person would: the
// home view's import button, then the folder typed into the picker.
import { setTimeout as sleep } from 'node:timers/promises';
import { click, chooseFolder, findWindows, waitFor, pixel, xdotool } from '../../tests/page/desktop.mjs';

// Screen coordinates of a point of the page in a started window.
export const onScreen = (started, p) => [Math.round(started.frame.x + started.origin.x + p.x), Math.round(started.frame.y + started.origin.y + p.y)];

const TITLE = 'Escolha a pasta com os vídeos';

// Opens the picker from the home view; `at` holds the home view's
// '#btn-pick-source' centre (controlCentres).
async function openPicker(started, at) {
  const pick = at.home['#btn-pick-source'];
  await waitFor('the home view', () => { const [r, g] = pixel(...onScreen(started, pick)); return r > 240 && g > 100 && g < 140; }, 30000);
  click(started.window, started.origin.x + pick.x, started.origin.y + pick.y);
}

export async function importFolder(started, at, folder) {
  await openPicker(started, at);
  await chooseFolder(TITLE, folder);
}

// Opens the picker and types the folder into its location field, leaving the
// Return that accepts it to the caller (which times from it).
export async function typeIntoPicker(started, at, folder) {
  await openPicker(started, at);
  const [dialog] = await waitFor('the picker', () => { const f = findWindows(TITLE); return f.length ? f : null; });
  await sleep(400);
  xdotool('windowfocus', dialog);
  xdotool('key', '--clearmodifiers', 'alt+Home');
  await sleep(500);
  xdotool('key', '--clearmodifiers', 'ctrl+l');
  await sleep(200);
  xdotool('type', '--delay', '5', folder + '/');
  await sleep(400);
}

export async function stop(started) {
  started.child.kill('SIGTERM');
  await new Promise((r) => started.child.once('exit', r));
}

