// The test host: the real page served with the program's real command table,
// media server and events over loopback HTTP (src/shell/test_host.md).
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { repoRoot } from './support.mjs';

export const hostExecutable = process.env.ZARVEL_TEST_HOST
  ?? path.join(repoRoot, 'build', 'tests', 'host', 'zarvel_test_host');

// Starts a host on the repository's ui/; resolves once it listens.
export async function startHost(extraArgs = []) {
  const child = spawn(hostExecutable, ['--ui', path.join(repoRoot, 'ui'), ...extraArgs],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`test host ended (${code})`)));
    createInterface({ input: child.stdout }).once('line', resolve);
  });
  const url = line.replace(/^listening /, '');
  return {
    url,
    // Answers the folder picker (now or when it next opens): a path or null.
    async pick(folder) {
      const res = await fetch(url + '__test__/picker', { method: 'POST', body: JSON.stringify(folder) });
      if (!res.ok) throw new Error(`picker answer refused: ${res.status}`);
    },
    async state() {
      return (await fetch(url + '__test__/state')).json();
    },
    close() {
      child.kill('SIGTERM');
      return new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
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
