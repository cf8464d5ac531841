// The test host: the real page served with the program's real command table,
// media server and events over loopback HTTP (src/shell/test_host.md).
import { startTestHost, launchBrowser } from './support.mjs';

// The test host on the repository's ui/, with `pick` answering the folder
// picker (now, or when it next opens): a path or null. `options` go to
// startTestHost.
export async function startHost(options) {
  const host = await startTestHost(options);
  return {
    ...host,
    async pick(folder) {
      await host.answerPicker(folder);
    },
  };
}

// The page on a fresh test host in Debian's Chromium, once its looks are in.
// Returns { host, page, close }. `options` go to startTestHost.
export async function openHostPage(viewport, options) {
  const host = await startHost(options);
  const chrome = await launchBrowser();
  const page = await chrome.browser.newPage({ viewport });
  page.on('pageerror', (error) => console.error('page error:', error.message));
  await page.goto(host.url);
  await page.waitForFunction(() => document.querySelectorAll('#preset-grid .preset-card').length === 8);
  return {
    host,
    page,
    close: async () => {
      await chrome.close();
      await host.close();
    },
  };
}

// Imports `folder` with the home view's button, as the user does; returns
// once the preview shows its first video and the import has ended.
export async function importFromHome(host, page, folder) {
  await host.pick(folder);
  await page.click('#btn-pick-source');
  await page.waitForFunction(() => document.getElementById('view-preview').classList.contains('active')
    && !document.getElementById('btn-pick-source').disabled, null, { timeout: 120000 });
}

// An element's text, and whether it is shown (not `hidden`), by id.
export const textOf = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
export const isShown = (page, id) =>
  page.evaluate((i) => !document.getElementById(i).classList.contains('hidden'), id);

// Records every command the page calls, passing each on unchanged; commands
// named in `answers` get the given answer instead of reaching the back end
// (used for those that would start outside programs, such as open_folder).
export async function recordCommands(page, answers = {}) {
  await page.evaluate((answers) => {
    const shell = window.__ZARVEL__;
    const real = shell.invoke;
    window.__calls = [];
    shell.invoke = (command, args) => {
      window.__calls.push({ command, args: args ?? {} });
      if (Object.prototype.hasOwnProperty.call(answers, command)) return Promise.resolve(answers[command]);
      return real(command, args);
    };
  }, answers);
}

export function callsOf(page, command) {
  return page.evaluate((c) => window.__calls.filter((call) => call.command === c), command);
}

// Holds the page's answers to the named commands until the test lets each
// through: the back end answers as usual, the page hears it only at
// `releaseAnswer`, as from a slow back end. Folder pickers opened by the page
// are counted in `window.__dialogsOpened`.
export async function holdAnswers(page, commands) {
  await page.evaluate((commands) => {
    const shell = window.__ZARVEL__;
    const real = shell.invoke;
    const held = [];
    // The oldest call of `command` not passed on yet whose arguments hold `args`.
    window.__heldCall = (command, args) => held.find((c) => c.command === command && !c.delivered
      && Object.entries(args).every(([k, v]) => c.args[k] === v));
    shell.invoke = (command, args) => {
      const answer = real(command, args);
      if (!commands.includes(command)) return answer;
      return new Promise((resolve, reject) => {
        const call = { command, args: args ?? {}, answered: false, delivered: false };
        call.outcome = answer.then((value) => ({ value }), (error) => ({ error }));
        call.outcome.then(() => (call.answered = true));
        call.deliver = async () => {
          call.delivered = true;
          const outcome = await call.outcome;
          if ('error' in outcome) reject(outcome.error);
          else resolve(outcome.value);
        };
        held.push(call);
      });
    };
    window.__dialogsOpened = 0;
    const open = shell.dialog.open;
    shell.dialog.open = (options) => {
      window.__dialogsOpened += 1;
      return open(options);
    };
  }, commands);
}

// Waits until the back end has answered the held call of `command` whose
// arguments hold `args`, and returns its outcome ({ value } or { error })
// without passing it on.
export async function heldAnswer(page, command, args = {}) {
  await page.waitForFunction(([command, args]) => window.__heldCall(command, args)?.answered === true,
    [command, args], { timeout: 60000 });
  return page.evaluate(([command, args]) => window.__heldCall(command, args).outcome, [command, args]);
}

// Passes that answer on to the page, and returns once the page's handlers
// have run on it.
export async function releaseAnswer(page, command, args = {}) {
  await heldAnswer(page, command, args);
  await page.evaluate(async ([command, args]) => {
    await window.__heldCall(command, args).deliver();
    await new Promise((done) => setTimeout(done, 0));
  }, [command, args]);
}
