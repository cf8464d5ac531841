// The batch list in a short window with many clips: the current row stays in
// sight when the slow-motion switch grows or shrinks every row, and switching
// clips scrolls the list alone, never the sidebar around it.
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

// How far an element (the current row unless told) sticks out of the list's
// visible box, and out of the sidebar's, in whole pixels (0 when it is inside).
function activeRowOutside(selector = '#video-list .vrow.active') {
  return page.evaluate((selector) => {
    const row = document.querySelector(selector).getBoundingClientRect();
    const outside = (box) => Math.floor(Math.max(0, box.top - row.top, row.bottom - box.bottom));
    return {
      list: outside(document.getElementById('video-list').getBoundingClientRect()),
      sidebar: outside(document.querySelector('.sidebar-scroll').getBoundingClientRect()),
    };
  }, selector);
}

// The current row stays in the list's sight; the sidebar stays where the
// user has it, with the switch just ticked in sight.
async function assertRowAndSwitchInSight(what) {
  assert.equal((await activeRowOutside()).list, 0, `${what}: the row`);
  assert.equal((await activeRowOutside('#slow-all')).sidebar, 0, `${what}: the switch`);
}

test('the current row stays in sight as slow motion grows and shrinks the rows', async () => {
  assert.equal(await page.evaluate(() => document.querySelectorAll('#video-list .vrow').length), 14);
  for (const row of [14, 9]) {
    await page.click(`#video-list .vrow:nth-child(${row})`);
    assert.deepEqual(await activeRowOutside(), { list: 0, sidebar: 0 }, `row ${row} chosen`);
    await page.click('#slow-all');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#video-list .vtag:not(.hidden)').length), 14);
    await assertRowAndSwitchInSight(`row ${row}, slow motion on`);
    await page.screenshot({ path: artifactPath(`video-list-slow-row-${row}.png`) });
    await page.click('#slow-all');
    await assertRowAndSwitchInSight(`row ${row}, slow motion off`);
  }
});

test('switching clips keeps the sidebar where it stands; only the batch list scrolls', async () => {
  // The default window: the batch list ends below the sidebar's visible part.
  await page.setViewportSize({ width: 1240, height: 800 });
  const sidebar = () => page.evaluate(() => {
    const scroller = document.querySelector('.sidebar-scroll');
    const box = scroller.getBoundingClientRect();
    const card = document.querySelector('#preset-grid .preset-card').getBoundingClientRect();
    return { top: scroller.scrollTop, cardShown: card.top >= box.top && card.bottom <= box.bottom };
  });
  await page.click('#video-list .vrow:nth-child(1)');
  const places = [0, await page.evaluate(() => {
    const scroller = document.querySelector('.sidebar-scroll');
    return Math.floor((scroller.scrollHeight - scroller.clientHeight) / 2);
  })];
  assert.ok(places[1] > 0, 'the sidebar scrolls');
  for (const place of places) {
    await page.evaluate((top) => { document.querySelector('.sidebar-scroll').scrollTop = top; }, place);
    const before = await sidebar();
    if (place === 0) {
      assert.equal(before.cardShown, true, 'the look cards are in sight');
      assert.ok(await page.evaluate(() => document.getElementById('video-list').getBoundingClientRect().bottom
        > document.querySelector('.sidebar-scroll').getBoundingClientRect().bottom), 'the list goes on below');
    }
    // Forwards through every clip and back to the first (wrapping), by button and key.
    for (let step = 0; step < 14; step += 1) {
      if (step % 2) await page.click('#btn-next-video');
      else await page.keyboard.press('ArrowRight');
      const now = await sidebar();
      assert.deepEqual(now, before, `sidebar at ${place}, clip ${(step + 1) % 14 + 1}`);
      assert.equal((await activeRowOutside()).list, 0, `the current row is in the list's sight, clip ${(step + 1) % 14 + 1}`);
    }
  }
  await page.screenshot({ path: artifactPath('video-list-switch-1240x800.png') });
});
