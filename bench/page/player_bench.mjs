// The player bench in headless Chromium: node bench/page/player_bench.mjs CLIP
// (a 1080p60 clip; see bench/README.md for how it is made). Prints JSON.
import path from 'node:path';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startStaticServer, repoRoot } from '../../tests/page/support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const clip = path.resolve(process.argv[2] ?? 'clip1080p60.mp4');
const server = await startStaticServer({ '/ui/': path.join(repoRoot, 'ui'), '/clip/': path.dirname(clip) });
const chrome = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
try {
  const page = await chrome.browser.newPage({ viewport: { width: 1280, height: 720 } });
  await page.goto(`${server.origin}/ui/index.html`.replace('index.html', 'style.css'));
  await page.setContent('<!DOCTYPE html><html><body></body></html>');
  const body = readFileSync(path.join(here, 'player_measure.js'), 'utf8');
  const result = await page.evaluate(`(async () => {
    const clipUrl = ${JSON.stringify(`${server.origin}/clip/${path.basename(clip)}`)};
    const playerSrc = ${JSON.stringify(`${server.origin}/ui/gl-player.js`)};
    ${body}
  })()`);
  console.log(JSON.stringify({ browser: 'Chromium ' + chrome.browser.version(), ...result }, null, 2));
} finally {
  await chrome.close();
  await server.close();
}
