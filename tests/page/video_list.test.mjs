// The batch list in a short window with many clips: the current row stays in
// sight when the slow-motion switch grows or shrinks every row.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync } from 'node:fs';
import path from 'node:path';
import { artifactPath } from './support.mjs';
import { openHostPage, importFromHome } from './host.mjs';
import { makeClip, tempFolder } from './clips.mjs';

let opened;
let page;
let tmp;

before(async () => {
  tmp = tempFolder('zarvel-page-list-');
  const dir = tmp.sub('muitos');
  const fast = makeClip(dir, '01.mp4', { rate: '60', seconds: 1 });
  const plain = makeClip(dir, '02.mp4', { seconds: 1 });
  for (let n = 3; n <= 14; n += 1) {
    copyFileSync(n % 2 ? fast : plain, path.join(dir, `${String(n).padStart(2, '0')}.mp4`));
  }
  opened = await openHostPage({ width: 900, height: 600 });
  page = opened.page;
  await importFromHome(opened.host, page, dir);
});

after(async () => {
  await opened?.close();
  tmp?.cleanup();
});

// How far the current row sticks out of the list's visible box, and out of
// the sidebar's in whole pixels (0 when it is inside both).
function activeRowOutside() {
  return page.evaluate(() => {
    const row = document.querySelector('#video-list .vrow.active').getBoundingClientRect();
    const outside = (box) => Math.floor(Math.max(0, box.top - row.top, row.bottom - box.bottom));
    return {
      list: outside(document.getElementById('video-list').getBoundingClientRect()),
      sidebar: outside(document.querySelector('.sidebar-scroll').getBoundingClientRect()),
    };
  });
}

test('the current row stays in sight as slow motion grows and shrinks the rows', async () => {
  assert.equal(await page.evaluate(() => document.querySelectorAll('#video-list .vrow').length), 14);
  for (const row of [14, 9]) {
    await page.click(`#video-list .vrow:nth-child(${row})`);
    assert.deepEqual(await activeRowOutside(), { list: 0, sidebar: 0 }, `row ${row} chosen`);
    await page.click('#slow-all');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#video-list .vtag:not(.hidden)').length), 14);
    assert.deepEqual(await activeRowOutside(), { list: 0, sidebar: 0 }, `row ${row}, slow motion on`);
    await page.screenshot({ path: artifactPath(`video-list-slow-row-${row}.png`) });
    await page.click('#slow-all');
    assert.deepEqual(await activeRowOutside(), { list: 0, sidebar: 0 }, `row ${row}, slow motion off`);
  }
});
