// Where the page's controls stand in a window of a given size: the same page
// laid out by Chromium (with the scripted shell, so that it starts as in the
// window), measured with getBoundingClientRect.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startStaticServer, standardMounts } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// views: { name: { setup: function run in the page (or null), selectors: [...] } }
// Returns { name: { selector: { x, y, right } } }: the centres and the right
// edges in page pixels.
export async function controlCentres(width, height, views) {
  const server = await startStaticServer(standardMounts());
  const chrome = await launchBrowser();
  try {
    const page = await chrome.browser.newPage({ viewport: { width, height } });
    await page.addInitScript({ path: path.join(here, 'fixtures', 'scripted-shell.js') });
    await page.goto(`${server.origin}/ui/index.html`);
    const out = {};
    for (const [name, { setup, selectors }] of Object.entries(views)) {
      if (setup) await page.evaluate(setup);
      out[name] = await page.evaluate((selectors) => Object.fromEntries(selectors.map((s) => {
        const r = document.querySelector(s).getBoundingClientRect();
        return [s, { x: r.left + r.width / 2, y: r.top + r.height / 2, right: r.right }];
      })), selectors);
    }
    return out;
  } finally {
    await chrome.close();
    await server.close();
  }
}
