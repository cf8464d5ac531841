// The page's document in Chromium: every element the scripts address, the
// views and their switching, the drag region, the OS class, and the layout at
// the smallest window and at full HD, with a screenshot of each view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startStaticServer, standardMounts, artifactPath } from './support.mjs';

const IDS = [
  'badge-spec', 'update-bar', 'upd-msg', 'upd-track', 'upd-fill', 'upd-go', 'upd-site', 'upd-later',
  'view-home', 'home-slow-all', 'btn-pick-source', 'home-error',
  'view-preview', 'btn-prev-video', 'current-video-name', 'current-video-meta', 'current-slow-tag',
  'btn-next-video', 'btn-split-toggle', 'btn-hold-original',
  'source-video', 'gl-canvas', 'split-overlay', 'split-line', 'original-pill', 'slow-pill', 'proxy-loading',
  'btn-play', 'time-current', 'seek-bar', 'time-total', 'auto-analysis-text',
  'batch-count-chip', 'preset-grid', 'intensity-val', 'slider-intensity', 'sharpness-group', 'slow-summary',
  'slow-all', 'video-list', 'size-mode-group', 'out-format', 'out-slow', 'out-size-hint',
  'btn-change-folder', 'btn-start-export',
  'view-export', 'export-encoder-badge', 'export-stage-sub', 'exp-counter', 'exp-overall-pct', 'bar-overall',
  'exp-current-name', 'exp-file-pct', 'bar-file', 'exp-speed', 'exp-out-name', 'exp-saved', 'btn-cancel-export',
  'view-done', 'done-icon', 'done-title', 'done-subtitle', 'done-count', 'done-time', 'done-size',
  'done-slow-line', 'done-errors', 'btn-open-dest', 'btn-back-preview', 'btn-new-batch',
  'toast',
];
const VIEWS = ['home', 'preview', 'export', 'done'];

let chrome;
let server;

before(async () => {
  server = await startStaticServer(standardMounts());
  chrome = await launchBrowser();
});

after(async () => {
  await chrome?.close();
  await server?.close();
});

// The page on its own: the application script is replaced by an empty one, so
// what is tested is the markup and the style sheet alone.
async function openPage({ width = 1280, height = 800, userAgent } = {}) {
  const context = await chrome.browser.newContext({ viewport: { width, height }, userAgent });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.route('**/ui/app.js', (route) => route.fulfill({ contentType: 'text/javascript', body: '' }));
  await page.goto(`${server.origin}/ui/index.html`);
  return { page, errors, close: () => context.close() };
}

// What the scripts do: one view active, and the sidebar filled like a real batch.
async function show(page, view) {
  await page.evaluate((view) => {
    for (const v of document.querySelectorAll('.view')) v.classList.toggle('active', v.id === `view-${view}`);
  }, view);
}

async function fillSidebar(page) {
  await page.evaluate(() => {
    const names = ['Automático', 'Natural nítido', 'Esporte vivo', 'Cine quente', 'Frio urbano', 'Dramático', 'PB contraste', 'Claro limpo'];
    const grid = document.getElementById('preset-grid');
    names.forEach((n, i) => {
      const b = document.createElement('button');
      b.className = 'preset-card' + (i === 0 ? ' selected' : '');
      b.innerHTML = `<span class="p-name">${n}</span><span class="p-tag">Correção por vídeo</span>`;
      grid.append(b);
    });
    const list = document.getElementById('video-list');
    for (let i = 1; i <= 14; i++) {
      const r = document.createElement('button');
      r.className = 'vrow' + (i === 1 ? ' active' : '');
      r.innerHTML = `<span class="vrow-name">corrida_${i}_${'muito_longo_'.repeat(6)}.mp4</span>`
        + '<span class="vrow-sub">59.94 fps</span><span class="vtag apply">Vai para slow 50%</span>';
      list.append(r);
    }
    document.getElementById('current-video-name').textContent = 'um_nome_de_arquivo_bem_comprido_'.repeat(5) + '.mp4';
  });
}

test('every id exists once, the markup texts and the load order are in place', async () => {
  const { page, errors, close } = await openPage();
  try {
    const facts = await page.evaluate((ids) => ({
      counts: ids.map((id) => [id, document.querySelectorAll(`#${CSS.escape(id)}`).length]),
      lang: document.documentElement.lang,
      title: document.title,
      charset: document.characterSet,
      headOrder: [...document.head.children].map((e) => e.tagName + (e.getAttribute('href') ?? '')),
      bodyOrder: [...document.body.children].map((e) => e.id || e.className || e.tagName),
      scripts: [...document.scripts].map((s) => s.getAttribute('src')).filter(Boolean),
      lastTwo: [...document.body.children].slice(-2).map((e) => e.getAttribute('src')),
      activeViews: document.querySelectorAll('.view.active').length,
      playerGlobal: typeof window.ZarvelGLPlayer,
      steps: [...document.querySelectorAll('.step')].map((s) => [s.textContent.trim(), s.className]),
      sharp: [...document.querySelectorAll('#sharpness-group .seg')].map((s) => [s.dataset.sharp, s.textContent, s.classList.contains('active')]),
      size: [...document.querySelectorAll('#size-mode-group .seg')].map((s) => [s.dataset.size, s.textContent, s.classList.contains('active')]),
      video: (() => { const v = document.getElementById('source-video'); return [v.muted, v.playsInline, v.crossOrigin]; })(),
      texts: ['badge-spec', 'upd-go', 'upd-site', 'upd-later', 'btn-pick-source', 'auto-analysis-text', 'intensity-val',
        'export-encoder-badge', 'exp-counter', 'exp-current-name', 'btn-cancel-export', 'done-title', 'done-slow-line',
        'btn-open-dest', 'btn-back-preview', 'btn-new-batch', 'out-format', 'out-size-hint']
        .map((id) => document.getElementById(id).textContent),
      hiddenInMarkup: [...document.querySelectorAll('.hidden')].map((e) => e.id),
    }), IDS);
    for (const [id, n] of facts.counts) assert.equal(n, 1, `#${id} appears ${n} times`);
    assert.equal(facts.lang, 'pt-BR');
    assert.equal(facts.title, 'Zarvel');
    assert.equal(facts.charset, 'UTF-8');
    const scriptAt = facts.headOrder.indexOf('SCRIPT');
    assert.ok(scriptAt >= 0 && scriptAt < facts.headOrder.indexOf('LINKstyle.css'), 'the OS script runs before the style sheet');
    assert.deepEqual(facts.bodyOrder.slice(0, 4), ['topbar', 'update-bar', 'main', 'toast']);
    assert.deepEqual(facts.lastTwo, ['gl-player.js', 'app.js']);
    assert.equal(facts.activeViews, 0, 'no view is active in the markup');
    assert.equal(facts.playerGlobal, 'function');
    assert.deepEqual(facts.steps, [['1Importar', 'step active'], ['2Filtro & Prévia', 'step'], ['3Exportar', 'step']]);
    assert.deepEqual(facts.sharp, [['off', 'Off', false], ['soft', 'Suave', false], ['precise', 'Precisa', true], ['strong', 'Forte', false]]);
    assert.deepEqual(facts.size, [['light', 'Leve', false], ['medium', 'Médio', true], ['high', 'Alto', false]]);
    assert.deepEqual(facts.video, [true, true, 'anonymous']);
    assert.deepEqual(facts.texts, ['1080p · Sem áudio', 'Atualizar agora', 'Baixar do site', 'Depois',
      'Importar pasta de vídeos', 'Pronto para assistir e escolher o filtro.', '100%', 'Detectando GPU...', '0 / 0',
      'Preparando...', 'Cancelar lote', 'Lote exportado com sucesso', 'Slow-motion 50%: desligado.',
      'Abrir pasta de destino', 'Voltar aos filtros', 'Novo lote', 'MP4 · 1080p · 30 fps', 'Médio (equilíbrio ideal)']);
    assert.deepEqual(facts.hiddenInMarkup.sort(), ['current-slow-tag', 'done-errors', 'home-error', 'original-pill',
      'proxy-loading', 'slow-pill', 'split-overlay', 'toast', 'upd-site', 'upd-track', 'update-bar'].sort());
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('hidden wins over every display rule, and the page has one visible view at a time', async () => {
  const { page, close } = await openPage();
  try {
    await show(page, 'preview');
    const states = await page.evaluate(() => {
      const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
      const hiddenOnes = [...document.querySelectorAll('.hidden')].map((e) => [e.id, getComputedStyle(e).display]);
      const bar = document.getElementById('update-bar');
      bar.classList.remove('hidden');
      const barShown = getComputedStyle(bar).display;
      return { hiddenOnes, barShown, views: ['home', 'preview', 'export', 'done'].map((v) => shown(`view-${v}`)) };
    });
    for (const [id, display] of states.hiddenOnes) assert.equal(display, 'none', `#${id} with hidden`);
    assert.equal(states.barShown, 'flex');
    assert.deepEqual(states.views, [false, true, false, false]);
    for (const view of VIEWS) {
      await show(page, view);
      const visible = await page.evaluate(() => [...document.querySelectorAll('.view')]
        .filter((v) => getComputedStyle(v).display !== 'none').map((v) => v.id));
      assert.deepEqual(visible, [`view-${view}`]);
    }
  } finally {
    await close();
  }
});

test('the drag region is on the bar and its side blocks, not on the stepper or controls', async () => {
  const { page, close } = await openPage();
  try {
    const drag = await page.evaluate(() => {
      const marked = (sel) => document.querySelector(sel).hasAttribute('data-zarvel-drag-region');
      return {
        bar: marked('header.topbar'),
        brand: marked('.topbar .brand'),
        right: marked('.topbar-right'),
        stepper: marked('.stepper'),
        badge: marked('#badge-spec'),
        outside: [...document.querySelectorAll('[data-zarvel-drag-region]')].filter((e) => !e.closest('header.topbar')).length,
        inStepper: document.querySelectorAll('.stepper [data-zarvel-drag-region]').length,
      };
    });
    assert.deepEqual(drag, { bar: true, brand: true, right: true, stepper: false, badge: false, outside: 0, inStepper: 0 });
  } finally {
    await close();
  }
});

test('the root gets os-mac for a Mac user agent, in any case, and os-other otherwise', async () => {
  const cases = [
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', 'os-mac', '86px'],
    ['mozilla/5.0 (MACINTOSH) applewebkit', 'os-mac', '86px'],
    ['something mac os x something', 'os-mac', '86px'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'os-other', '22px'],
  ];
  for (const [userAgent, cls, padding] of cases) {
    const { page, close } = await openPage({ userAgent });
    try {
      const got = await page.evaluate(() => [document.documentElement.className,
        getComputedStyle(document.querySelector('.topbar')).paddingLeft]);
      assert.deepEqual(got, [cls, padding], userAgent);
    } finally {
      await close();
    }
  }
});

// Every element of the active view that the user should see lies inside the
// window, nothing of the page scrolls, and one-line texts are cut, not wrapped.
async function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const W = window.innerWidth;
    const H = window.innerHeight;
    const root = document.scrollingElement;
    if (root.scrollWidth > W || root.scrollHeight > H) problems.push(`document ${root.scrollWidth}x${root.scrollHeight}`);
    const view = document.querySelector('.view.active');
    if (view.scrollHeight > view.clientHeight + 1) problems.push(`view scrolls ${view.scrollHeight} > ${view.clientHeight}`);
    if (view.scrollWidth > view.clientWidth + 1) problems.push(`view scrolls sideways ${view.scrollWidth}`);
    const scrollers = new Set([...document.querySelectorAll('.sidebar-scroll, .video-list')]);
    for (const el of [...document.querySelectorAll('header.topbar *'), ...view.querySelectorAll('*')]) {
      const style = getComputedStyle(el);
      if (style.display === 'none' || el.closest('.hidden') || el.id === 'source-video') continue;
      if ([...scrollers].some((s) => s !== el && s.contains(el))) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (r.left < -0.5 || r.top < -0.5 || r.right > W + 0.5 || r.bottom > H + 0.5) {
        problems.push(`${el.id || el.className || el.tagName} at ${Math.round(r.left)},${Math.round(r.top)}-${Math.round(r.right)},${Math.round(r.bottom)}`);
      }
    }
    for (const id of ['current-video-name']) {
      const el = document.getElementById(id);
      if (getComputedStyle(el).display !== 'none' && el.getBoundingClientRect().height > 24) problems.push(`${id} wraps`);
    }
    return problems;
  });
}

for (const [width, height] of [[980, 660], [1920, 1080]]) {
  test(`every view fits ${width}x${height} without overflow; screenshots`, async () => {
    const { page, close } = await openPage({ width, height });
    try {
      await fillSidebar(page);
      for (const view of VIEWS) {
        await show(page, view);
        assert.deepEqual(await layoutProblems(page), [], `${view} at ${width}x${height}`);
        await page.screenshot({ path: artifactPath(`view-${view}-${width}x${height}.png`) });
      }
      // The preview: a fixed 340px sidebar, and its rows and body scroll inside it.
      await show(page, 'preview');
      const preview = await page.evaluate(() => {
        const list = document.getElementById('video-list');
        const body = document.querySelector('.sidebar-scroll');
        return {
          sidebar: document.querySelector('.sidebar').getBoundingClientRect().width,
          listHeight: list.getBoundingClientRect().height,
          listScrolls: list.scrollHeight > list.clientHeight,
          bodyScrolls: body.scrollHeight > body.clientHeight,
          rowCut: (() => { const n = list.querySelector('.vrow-name'); return n.scrollWidth > n.clientWidth && n.getBoundingClientRect().height < 20; })(),
        };
      });
      assert.equal(preview.sidebar, 340);
      assert.ok(preview.listHeight <= 236 && preview.listScrolls, 'the batch list scrolls past 236px');
      assert.ok(preview.bodyScrolls || height > 1000, 'the sidebar body scrolls at the small size');
      assert.ok(preview.rowCut, 'a long row name is cut on one line');
      // The done view with every state showing: errors, and a long stat value.
      await show(page, 'done');
      await page.evaluate(() => {
        const list = document.getElementById('done-errors');
        list.textContent = Array.from({ length: 12 }, (_, i) => `video_${i}.mp4: falha`).join('\n');
        list.classList.remove('hidden');
        document.getElementById('done-time').textContent = '1234.5s (muito longo, muito longo, muito longo)';
      });
      const done = await page.evaluate(() => {
        const list = document.getElementById('done-errors');
        return { errorsScroll: list.scrollHeight > list.clientHeight && list.clientHeight <= 110,
          statOneLine: document.getElementById('done-time').getBoundingClientRect().height < 22 };
      });
      assert.deepEqual(done, { errorsScroll: true, statOneLine: true });
    } finally {
      await close();
    }
  });
}

test('the canvas keeps the frame proportions in the stage; the divider spans the whole stage', async () => {
  const { page, close } = await openPage({ width: 980, height: 660 });
  try {
    await show(page, 'preview');
    for (const [w, h] of [[1920, 1080], [1080, 1920]]) {
      const box = await page.evaluate(([w, h]) => {
        // A stand-in frame of the given size, drawn by the real player on gl-canvas.
        const frame = document.createElement('canvas');
        frame.width = w;
        frame.height = h;
        const ctx = frame.getContext('2d');
        ctx.fillStyle = '#808080';
        ctx.fillRect(0, 0, w, h);
        Object.assign(frame, { readyState: 4, videoWidth: w, videoHeight: h });
        const player = new ZarvelGLPlayer(document.getElementById('gl-canvas'), frame);
        player.setParams({ temperature: 0.2 });
        document.getElementById('split-overlay').classList.remove('hidden');
        const rect = (id) => document.getElementById(id).getBoundingClientRect().toJSON();
        return { canvas: rect('gl-canvas'), stage: rect('player-stage'), overlay: rect('split-overlay') };
      }, [w, h]);
      await page.screenshot({ path: artifactPath(`stage-${w}x${h}-980x660.png`) });
      const { canvas, stage, overlay } = box;
      assert.ok(Math.abs(canvas.width / canvas.height - w / h) < 0.01, `proportions ${JSON.stringify(canvas)}`);
      assert.ok(canvas.width <= stage.width && canvas.height <= stage.height, 'inside the stage');
      const fitsOneSide = Math.abs(canvas.width - (stage.width - 2)) < 1.5 || Math.abs(canvas.height - (stage.height - 2)) < 1.5;
      assert.ok(fitsOneSide, `the canvas fills the stage on one side: ${JSON.stringify({ canvas, stage })}`);
      const centred = Math.abs((canvas.left + canvas.right) / 2 - (stage.left + stage.right) / 2) < 1.5;
      assert.ok(centred, 'centred');
      assert.ok(Math.abs(overlay.width - (stage.width - 2)) < 1.5 && Math.abs(overlay.height - (stage.height - 2)) < 1.5,
        'the divider overlay covers the whole stage');
    }
  } finally {
    await close();
  }
});

// The stage and the sidebar are rounded boxes that clip what they show: with a
// white picture filling the whole stage and a white list filling the sidebar,
// each box's corner shows the page's background, and the white reaches up to
// the frame along the edge.
test('the stage and the sidebar keep their rounded corners over what they show', async () => {
  const { page, close } = await openPage({ width: 1240, height: 800 });
  try {
    await show(page, 'preview');
    await fillSidebar(page);
    const boxes = await page.evaluate(() => {
      const stage = document.getElementById('player-stage').getBoundingClientRect();
      // A white frame of the stage's inner proportions: the canvas fills the stage.
      const frame = document.createElement('canvas');
      frame.width = Math.round(stage.width - 2);
      frame.height = Math.round(stage.height - 2);
      const ctx = frame.getContext('2d');
      ctx.fillStyle = '#ffffff';
      ctx.fillRect(0, 0, frame.width, frame.height);
      Object.assign(frame, { readyState: 4, videoWidth: frame.width, videoHeight: frame.height });
      const player = new ZarvelGLPlayer(document.getElementById('gl-canvas'), frame);
      player.setShowOriginal(true);
      document.querySelector('.sidebar-scroll').style.background = '#ffffff';
      const box = (r) => ({ x: r.x, y: r.y, width: r.width, height: r.height });
      return { stage: box(stage), sidebar: box(document.querySelector('.sidebar').getBoundingClientRect()),
        bg: getComputedStyle(document.body).backgroundColor };
    });
    const [bgR, bgG, bgB] = boxes.bg.match(/\d+/g).map(Number);
    for (const name of ['stage', 'sidebar']) {
      const png = await page.screenshot({ clip: boxes[name], path: artifactPath(`corners-${name}.png`) });
      // Pixels read back by the browser: the top left corner's outermost pixel
      // and one inside it, and the middle of the top edge just inside the frame.
      const [outer, corner, edge] = await page.evaluate(async (base64) => {
        const image = await createImageBitmap(await (await fetch('data:image/png;base64,' + base64)).blob());
        const ctx = new OffscreenCanvas(image.width, image.height).getContext('2d');
        ctx.drawImage(image, 0, 0);
        const at = (x, y) => [...ctx.getImageData(x, y, 1, 1).data.slice(0, 3)];
        return [at(0, 0), at(2, 2), at(image.width >> 1, 4)];
      }, png.toString('base64'));
      const near = (c, [r, g, b], step) => Math.abs(c[0] - r) <= step && Math.abs(c[1] - g) <= step && Math.abs(c[2] - b) <= step;
      for (const pixel of [outer, corner]) assert.ok(near(pixel, [bgR, bgG, bgB], 3), `${name}: the corner shows the page's background, not ${pixel}`);
      assert.ok(near(edge, [255, 255, 255], 8), `${name}: the content reaches the frame, not ${edge}`);
    }
  } finally {
    await close();
  }
});

test('the home card compacts at 760px high and drops its pills at 700px', async () => {
  const { page, close } = await openPage({ width: 1200, height: 800 });
  try {
    await show(page, 'home');
    const measure = () => page.evaluate(() => ({
      pills: getComputedStyle(document.querySelector('.home-pills')).display,
      pad: getComputedStyle(document.querySelector('.home-card')).paddingTop,
      title: getComputedStyle(document.querySelector('.home-title')).fontSize,
    }));
    assert.deepEqual(await measure(), { pills: 'flex', pad: '44px', title: '28px' });
    await page.setViewportSize({ width: 1200, height: 760 });
    assert.deepEqual(await measure(), { pills: 'flex', pad: '22px', title: '23px' });
    await page.setViewportSize({ width: 1200, height: 700 });
    assert.deepEqual(await measure(), { pills: 'none', pad: '22px', title: '23px' });
    // Shorter than the window allows: the view scrolls and the card's top stays reachable.
    await page.setViewportSize({ width: 980, height: 400 });
    const top = await page.evaluate(() => {
      const view = document.getElementById('view-home');
      return { scrolls: view.scrollHeight > view.clientHeight,
        cardTop: document.querySelector('.home-card').getBoundingClientRect().top - view.getBoundingClientRect().top };
    });
    assert.ok(top.scrolls && top.cardTop >= 0, JSON.stringify(top));
  } finally {
    await close();
  }
});

test('no text can be selected by dragging', async () => {
  const { page, close } = await openPage();
  try {
    await show(page, 'home');
    const box = await page.locator('.home-title').boundingBox();
    await page.mouse.move(box.x + 2, box.y + 5);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width - 2, box.y + box.height - 5, { steps: 5 });
    await page.mouse.up();
    assert.equal(await page.evaluate(() => String(window.getSelection())), '');
  } finally {
    await close();
  }
});

// The sans-serif font a system gives the page's font stack differs: the
// window's WebKitGTK takes fontconfig's (DejaVu Sans here, a wide one), this
// Chromium Liberation Sans. The export button's label stays whole on one line
// with either, at the default window and the smallest; the usual counts keep
// it on one row with "Trocar pasta", larger ones give it a row of its own.
test('the export button keeps its label on one line whatever the count, with the wide and the narrow system font', async () => {
  for (const font of ['DejaVu Sans', 'Liberation Sans']) {
    for (const [width, height] of [[1240, 800], [980, 660]]) {
      const context = await chrome.browser.newContext({ viewport: { width, height } });
      const page = await context.newPage();
      const cdp = await context.newCDPSession(page);
      await cdp.send('Page.enable');
      await cdp.send('Page.setFontFamilies', { fontFamilies: { standard: font, sansSerif: font } });
      await page.route('**/ui/app.js', (route) => route.fulfill({ contentType: 'text/javascript', body: '' }));
      await page.goto(`${server.origin}/ui/index.html`);
      await show(page, 'preview');
      for (const count of [1, 5, 12, 99, 150, 601, 1000, 10000]) {
        const label = count === 1 ? 'Exportar 1 vídeo' : `Exportar ${count} vídeos`;
        const facts = await page.evaluate((label) => {
          const button = document.getElementById('btn-start-export');
          button.textContent = label;
          const other = document.getElementById('btn-change-folder').getBoundingClientRect();
          const footer = document.querySelector('.sidebar-footer').getBoundingClientRect();
          const box = button.getBoundingClientRect();
          const text = document.createRange();
          text.selectNodeContents(button);
          const line = text.getBoundingClientRect();
          return {
            lines: text.getClientRects().length,
            inside: button.scrollWidth <= button.clientWidth && line.left >= box.left && line.right <= box.right
              && box.right <= footer.right - 16 + 0.5,
            besideOther: Math.abs(box.top - other.top) < 1,
          };
        }, label);
        const where = `${label}, ${font}, ${width}x${height}`;
        assert.equal(facts.lines, 1, `${where}: one line`);
        assert.equal(facts.inside, true, `${where}: inside its button and the sidebar`);
        if (count < 100) assert.equal(facts.besideOther, true, `${where}: one row with "Trocar pasta"`);
      }
      if (font === 'DejaVu Sans' && width === 1240) {
        await page.evaluate(() => { document.getElementById('btn-start-export').textContent = 'Exportar 5 vídeos'; });
        await page.locator('.sidebar').screenshot({ path: artifactPath('sidebar-export-5-dejavu.png') });
      }
      await context.close();
    }
  }
});
