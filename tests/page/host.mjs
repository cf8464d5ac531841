// The test host: the real page served with the program's real command table,
// media server and events over loopback HTTP (src/shell/test_host.md).
import { startTestHost } from './support.mjs';

// The test host on the repository's ui/, with `pick` answering the folder
// picker (now, or when it next opens): a path or null.
export async function startHost() {
  const host = await startTestHost();
  return {
    ...host,
    async pick(folder) {
      await host.answerPicker(folder);
    },
  };
}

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
