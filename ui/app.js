// The page's logic: import, graded preview, export, update banner and about.
// Sections follow the page's roads: shell calls, state, formats, views,
// import, preview, slow motion, export, update, about, start-up.
// Every text that comes from a file, the back end or the release server is
// set with textContent, never as markup.
'use strict';

// ---------------------------------------------------------------- shell calls

// The shell's object is looked up on every call, so the calls always reach
// whatever the shell currently provides.
function shellObject() {
  const shell = window.__ZARVEL__;
  if (!shell) throw 'A ponte com o aplicativo não está disponível.';
  return shell;
}

function invoke(command, args = {}) {
  return Promise.resolve().then(() => shellObject().invoke(command, args));
}

function listen(event, handler) {
  return Promise.resolve().then(() => shellObject().listen(event, handler));
}

// Resolves with the chosen folder, or null when the user cancels.
async function openDialog(title) {
  const chosen = await shellObject().dialog.open({ directory: true, multiple: false, title });
  if (Array.isArray(chosen)) return chosen.length > 0 ? String(chosen[0]) : null;
  return typeof chosen === 'string' && chosen !== '' ? chosen : null;
}

// The back end rejects with its text itself; anything else is made readable.
function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// ---------------------------------------------------------------- constants and state

const SHARP_AMOUNTS = { off: 0.0, soft: 0.45, precise: 0.8, strong: 1.25 };
const SIZE_MODE_HINTS = {
  light: 'Leve (menor tamanho)',
  medium: 'Médio (equilíbrio ideal)',
  high: 'Alto (máxima fidelidade)',
};
const SLOW_RATE = 0.5;
const TOAST_MS = 5200;

const state = {
  presets: [],
  videos: [],
  currentIndex: 0,
  selectedPresetId: 'auto',
  autoCache: new Map(),
  intensity: 1.0,
  sharpness: 'precise',
  sizeMode: 'medium',
  splitEnabled: false,
  splitPos: 0.5,
  destDir: '',
  proxyTried: new Set(),
  slowAll: false,
};

// Preview copies received during this import, by video id: coming back to a
// video the web view cannot decode plays its copy again instead of failing.
const proxyUrls = new Map();
// Preview-copy failures of this import, by video id: each is shown on its own
// video only, also when it answers after the user has moved on.
const proxyFailures = new Map();

// Every scan hands out the same addresses again (v0001 onward) for other
// files, and the web view keeps what it fetched under an address: each
// import's addresses get a mark of their own so that the stage never shows
// the previous folder's clip.
const pageMark = Date.now().toString(36);
let importCount = 0;
function mediaUrl(url) {
  return url + (url.includes('?') ? '&' : '?') + 'importacao=' + pageMark + '-' + importCount;
}

const $ = (id) => document.getElementById(id);
const el = {
  badgeSpec: $('badge-spec'),
  updateBar: $('update-bar'),
  updMsg: $('upd-msg'),
  updTrack: $('upd-track'),
  updFill: $('upd-fill'),
  updGo: $('upd-go'),
  updSite: $('upd-site'),
  updLater: $('upd-later'),
  homeSlowAll: $('home-slow-all'),
  btnPickSource: $('btn-pick-source'),
  homeError: $('home-error'),
  btnPrevVideo: $('btn-prev-video'),
  currentVideoName: $('current-video-name'),
  currentVideoMeta: $('current-video-meta'),
  currentSlowTag: $('current-slow-tag'),
  btnNextVideo: $('btn-next-video'),
  btnSplitToggle: $('btn-split-toggle'),
  btnHoldOriginal: $('btn-hold-original'),
  video: $('source-video'),
  canvas: $('gl-canvas'),
  splitOverlay: $('split-overlay'),
  splitLine: $('split-line'),
  originalPill: $('original-pill'),
  slowPill: $('slow-pill'),
  proxyLoading: $('proxy-loading'),
  btnPlay: $('btn-play'),
  timeCurrent: $('time-current'),
  seekBar: $('seek-bar'),
  timeTotal: $('time-total'),
  analysisText: $('auto-analysis-text'),
  batchCountChip: $('batch-count-chip'),
  presetGrid: $('preset-grid'),
  intensityVal: $('intensity-val'),
  sliderIntensity: $('slider-intensity'),
  sharpnessGroup: $('sharpness-group'),
  slowSummary: $('slow-summary'),
  slowAllBox: $('slow-all'),
  videoList: $('video-list'),
  sizeModeGroup: $('size-mode-group'),
  outFormat: $('out-format'),
  outSlow: $('out-slow'),
  outSizeHint: $('out-size-hint'),
  btnChangeFolder: $('btn-change-folder'),
  btnStartExport: $('btn-start-export'),
  exportEncoderBadge: $('export-encoder-badge'),
  exportStageSub: $('export-stage-sub'),
  expCounter: $('exp-counter'),
  expOverallPct: $('exp-overall-pct'),
  barOverall: $('bar-overall'),
  expCurrentName: $('exp-current-name'),
  expFilePct: $('exp-file-pct'),
  barFile: $('bar-file'),
  expSpeed: $('exp-speed'),
  expOutName: $('exp-out-name'),
  expSaved: $('exp-saved'),
  btnCancelExport: $('btn-cancel-export'),
  doneIcon: $('done-icon'),
  doneTitle: $('done-title'),
  doneSubtitle: $('done-subtitle'),
  doneCount: $('done-count'),
  doneTime: $('done-time'),
  doneSize: $('done-size'),
  doneSlowLine: $('done-slow-line'),
  doneErrors: $('done-errors'),
  btnOpenDest: $('btn-open-dest'),
  btnBackPreview: $('btn-back-preview'),
  btnNewBatch: $('btn-new-batch'),
  toast: $('toast'),
};

const glPlayer = new ZarvelGLPlayer(el.canvas, el.video);
let toastTimer = null;
let draggingSplit = false;

// ---------------------------------------------------------------- formats

function formatBytes(bytes) {
  const b = Number(bytes);
  if (!b || !(b > 0)) return '0 MB';
  const gib = b / 1024 ** 3;
  if (gib >= 1) return gib.toFixed(2) + ' GB';
  return (b / 1024 ** 2).toFixed(1) + ' MB';
}

function formatTime(seconds) {
  const s = Number(seconds);
  if (!Number.isFinite(s) || s < 0) return '00:00';
  const minutes = Math.floor(s / 60);
  const rest = Math.floor(s % 60);
  return String(minutes).padStart(2, '0') + ':' + String(rest).padStart(2, '0');
}

function fmtFps(value) {
  let text = Number(value).toFixed(2);
  if (text.includes('.')) text = text.replace(/0+$/, '').replace(/\.$/, '');
  return text.replace('.', ',');
}

function countPhrase(count, singular, plural) {
  return count + (count === 1 ? singular : plural);
}

// ---------------------------------------------------------------- views and toast

const VIEW_NAMES = ['home', 'preview', 'export', 'done'];
const VIEW_STEPS = { home: 0, preview: 1, export: 2, done: 3 };

function showView(name) {
  for (const view of VIEW_NAMES) {
    $('view-' + view).classList.toggle('active', view === name);
  }
  const step = VIEW_STEPS[name] ?? 0;
  document.querySelectorAll('.stepper .step').forEach((element, i) => {
    element.classList.toggle('active', i === Math.min(step, 2));
    element.classList.toggle('done', i < step);
  });
  if (name === 'preview') {
    glPlayer.startLoop();
    placeSplitLine();
  } else {
    glPlayer.stopLoop();
    el.video.pause();
  }
}

function isViewActive(name) {
  return $('view-' + name).classList.contains('active');
}

function toast(text) {
  el.toast.textContent = text;
  el.toast.classList.remove('hidden');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.toast.classList.add('hidden');
    toastTimer = null;
  }, TOAST_MS);
}

function setHidden(element, hidden) {
  element.classList.toggle('hidden', hidden);
}

// ---------------------------------------------------------------- import

let scanning = false;

async function pickSourceFolder() {
  if (scanning) return;
  setHidden(el.homeError, true);
  let folder;
  try {
    folder = await openDialog('Escolha a pasta com os vídeos');
  } catch (error) {
    toast(errorText(error));
    return;
  }
  if (!folder) return;

  // A re-import from the preview shows its busy state on its own button too,
  // and its failure in a toast, since the home view is not visible then.
  const fromPreview = isViewActive('preview');
  const changeLabel = el.btnChangeFolder.textContent;
  scanning = true;
  el.btnPickSource.disabled = true;
  el.btnPickSource.textContent = 'Lendo vídeos...';
  el.btnChangeFolder.disabled = true;
  // The scan's answer replaces the videos and opens the preview: a batch
  // started meanwhile would lose its progress view.
  el.btnStartExport.disabled = true;
  if (fromPreview) el.btnChangeFolder.textContent = 'Lendo vídeos...';
  try {
    let videos;
    try {
      videos = await invoke('scan_folder', { path: folder });
    } catch (error) {
      el.homeError.textContent = errorText(error);
      setHidden(el.homeError, false);
      if (fromPreview) toast(errorText(error));
      return;
    }
    state.videos = Array.isArray(videos) ? videos : [];
    importCount += 1;
    state.autoCache.clear();
    state.proxyTried.clear();
    proxyUrls.clear();
    proxyFailures.clear();
    state.currentIndex = 0;
    renderVideoList();
    updateSlowUI();
    const n = state.videos.length;
    el.batchCountChip.textContent = n === 1 ? '1 vídeo' : n + ' vídeos';
    el.btnStartExport.textContent = n === 1 ? 'Exportar 1 vídeo' : 'Exportar ' + n + ' vídeos';
    showCurrentTitle();
    // A batch heard of during the scan keeps its export view: the preview,
    // with its export button, would let a new start cancel that batch unseen.
    if (!isViewActive('export')) showView('preview');
    // The view is painted before the first video loads: the web view's media
    // pipeline set-up and the analysis's ffmpeg run would hold its paint back.
    // A video chosen in the meantime stands.
    const loads = videoLoads;
    await nextPaint();
    if (videoLoads === loads) await loadVideoAt(0);
  } finally {
    scanning = false;
    el.btnPickSource.disabled = false;
    el.btnPickSource.textContent = 'Importar pasta de vídeos';
    el.btnChangeFolder.disabled = false;
    el.btnChangeFolder.textContent = changeLabel;
    renderExportStart();
  }
}

// ---------------------------------------------------------------- preview: videos and analysis

function currentVideo() {
  return state.videos[state.currentIndex];
}

function isCurrent(id) {
  const video = currentVideo();
  return video !== undefined && video.id === id;
}

function playQuietly() {
  const started = el.video.play();
  if (started && typeof started.catch === 'function') started.catch(() => {});
}

// Resolves once the display frame after the call has been painted.
function nextPaint() {
  return new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
}

// The current video's name, tags and row.
function showCurrentTitle() {
  const video = currentVideo();
  if (!video) return;
  el.currentVideoName.textContent = state.currentIndex + 1 + '/' + state.videos.length + ' · ' + video.fileName;
  renderCurrentSlow();
  markActiveRow();
}

let videoLoads = 0;

// Resolves once the shown video's analysis has answered (or at once when it
// is already known).
async function loadVideoAt(index) {
  const n = state.videos.length;
  if (n === 0) return;
  videoLoads += 1;
  state.currentIndex = (((index % n) + n) % n);
  const video = currentVideo();
  showCurrentTitle();
  setHidden(el.proxyLoading, true);

  el.video.src = mediaUrl(proxyUrls.get(video.id) ?? video.streamUrl);
  // Until the web view reads this clip (one it cannot read never tells), the
  // transport shows the clip's own probed length, not the last clip's.
  el.timeTotal.textContent = formatTime(video.durationSec);
  el.timeCurrent.textContent = formatTime(0);
  el.seekBar.value = '0';
  applyPlaybackRate();
  try {
    el.video.currentTime = 0;
  } catch (_) {
    // no media yet: it starts at 0 anyway
  }
  // Out of the preview (an import that ended under a batch's export view)
  // the clip waits paused, as the preview is left.
  if (isViewActive('preview')) playQuietly();

  if (state.autoCache.has(video.id)) {
    updateAnalysisBar();
    applyParamsToPlayer();
    showProxyFailure(video.id);
    return;
  }
  updateAnalysisBar();
  try {
    const analysis = await invoke('analyze_video', { id: video.id });
    state.autoCache.set(video.id, analysis);
    if (isCurrent(video.id)) {
      updateAnalysisBar();
      applyParamsToPlayer();
    }
  } catch (_) {
    // Not reported: the look's own values stand in, and the next load asks again.
    if (isCurrent(video.id)) applyParamsToPlayer();
  }
  showProxyFailure(video.id);
}

function selectedPreset() {
  return state.presets.find((preset) => preset.id === state.selectedPresetId);
}

function resolveCurrentParams() {
  const look = selectedPreset() ?? state.presets[0];
  if (!look) return null;
  const video = currentVideo();
  const analysis = video ? state.autoCache.get(video.id) : undefined;
  const base = look.isAuto && analysis ? analysis.params : look.params;
  const t = state.intensity;
  const blend = (neutral, value) => neutral + (Number(value ?? neutral) - neutral) * t;
  const blendRgb = (rgb) => [0, 1, 2].map((i) => blend(0, rgb ? rgb[i] : 0));
  return {
    brightness: blend(0, base.brightness),
    contrast: blend(1, base.contrast),
    gamma: blend(1, base.gamma),
    saturation: blend(1, base.saturation),
    vibrance: blend(0, base.vibrance),
    temperature: blend(0, base.temperature),
    shadowRgb: blendRgb(base.shadowRgb),
    highlightRgb: blendRgb(base.highlightRgb),
    sharpness: SHARP_AMOUNTS[state.sharpness] ?? 0.8,
  };
}

function applyParamsToPlayer() {
  const params = resolveCurrentParams();
  if (params) glPlayer.setParams(params);
}

function renderPresets() {
  el.presetGrid.replaceChildren();
  for (const preset of state.presets) {
    const card = document.createElement('button');
    card.type = 'button';
    card.className = 'preset-card';
    if (preset.id === state.selectedPresetId) card.classList.add('selected');
    card.title = preset.description;
    const name = document.createElement('span');
    name.className = 'p-name';
    name.textContent = preset.name;
    const tag = document.createElement('span');
    tag.className = 'p-tag';
    tag.textContent = preset.tag;
    card.append(name, tag);
    card.addEventListener('click', () => {
      state.selectedPresetId = preset.id;
      renderPresets();
      updateAnalysisBar();
      applyParamsToPlayer();
    });
    el.presetGrid.append(card);
  }
}

function updateAnalysisBar() {
  const look = selectedPreset();
  const video = currentVideo();
  if (!look || !video) return;
  if (look.isAuto) {
    const analysis = state.autoCache.get(video.id);
    el.analysisText.textContent = analysis
      ? 'Automático: ' + analysis.summary
      : 'Analisando luz e cor deste vídeo...';
  } else {
    el.analysisText.textContent = look.name + ': ' + look.description;
  }
}

// The web view could not decode the current video: ask once per video and
// import for a copy it can play.
async function onVideoError() {
  const video = currentVideo();
  if (!video || state.proxyTried.has(video.id)) return;
  state.proxyTried.add(video.id);
  setHidden(el.proxyLoading, false);
  try {
    const url = await invoke('prepare_preview_proxy', { id: video.id });
    proxyUrls.set(video.id, url);
    if (isCurrent(video.id)) {
      el.video.src = mediaUrl(url);
      applyPlaybackRate();
      playQuietly();
    }
  } catch (error) {
    const failure =
      'Prévia indisponível neste codec (' + errorText(error) + '). A exportação funciona normalmente.';
    proxyFailures.set(video.id, failure);
    showProxyFailure(video.id);
  } finally {
    // The spinner belongs to the video on the stage, which may be another one now.
    if (isCurrent(video.id)) setHidden(el.proxyLoading, true);
  }
}

// A failed copy's text goes in the analysis line, after the analysis, while
// its video is on the stage.
function showProxyFailure(id) {
  const failure = proxyFailures.get(id);
  if (failure !== undefined && isCurrent(id)) el.analysisText.textContent = failure;
}

// ---------------------------------------------------------------- preview: transport

function togglePlay() {
  if (el.video.paused) playQuietly();
  else el.video.pause();
}

function durationKnown() {
  const d = el.video.duration;
  return Number.isFinite(d) && d > 0;
}

el.video.addEventListener('play', () => (el.btnPlay.textContent = '❚❚'));
el.video.addEventListener('pause', () => (el.btnPlay.textContent = '▶'));
el.video.addEventListener('loadedmetadata', () => {
  el.timeTotal.textContent = formatTime(el.video.duration);
  applyPlaybackRate();
});
el.video.addEventListener('timeupdate', () => {
  if (!durationKnown()) return;
  el.timeCurrent.textContent = formatTime(el.video.currentTime);
  el.seekBar.value = String(Math.round((el.video.currentTime / el.video.duration) * 1000));
});
el.video.addEventListener('ended', () => {
  el.video.currentTime = 0;
  playQuietly();
});
el.video.addEventListener('error', onVideoError);
el.btnPlay.addEventListener('click', togglePlay);
el.seekBar.addEventListener('input', () => {
  if (durationKnown()) el.video.currentTime = (Number(el.seekBar.value) / 1000) * el.video.duration;
});

// ---------------------------------------------------------------- preview: divider and original

// The line stands over the divide in the picture, which may be narrower than
// the stage; before the picture has a size it stands at the same fraction of
// the overlay.
function placeSplitLine() {
  const overlay = el.splitOverlay.getBoundingClientRect();
  const picture = el.canvas.getBoundingClientRect();
  let percent = state.splitPos * 100;
  if (overlay.width > 0 && picture.width > 0) {
    percent = ((picture.left + state.splitPos * picture.width - overlay.left) / overlay.width) * 100;
  }
  el.splitLine.style.left = percent + '%';
}

function updateSplitUI() {
  setHidden(el.splitOverlay, !state.splitEnabled);
  el.btnSplitToggle.classList.toggle('active', state.splitEnabled);
  placeSplitLine();
  glPlayer.setSplit(state.splitEnabled, state.splitPos);
}

function moveSplit(clientX) {
  const picture = el.canvas.getBoundingClientRect();
  if (!(picture.width > 0)) return;
  const pos = (clientX - picture.left) / picture.width;
  state.splitPos = Math.min(0.95, Math.max(0.05, pos));
  placeSplitLine();
  glPlayer.setSplit(true, state.splitPos);
}

function setHoldOriginal(on) {
  glPlayer.setShowOriginal(on);
  setHidden(el.originalPill, !on);
  el.btnHoldOriginal.classList.toggle('active', on);
}

el.btnSplitToggle.addEventListener('click', () => {
  state.splitEnabled = !state.splitEnabled;
  updateSplitUI();
});
el.splitOverlay.addEventListener('mousedown', (event) => {
  draggingSplit = true;
  moveSplit(event.clientX);
});
window.addEventListener('mousemove', (event) => {
  if (draggingSplit) moveSplit(event.clientX);
});
window.addEventListener('mouseup', () => (draggingSplit = false));
// A new clip of other proportions moves the picture under the line.
if (typeof ResizeObserver === 'function') {
  new ResizeObserver(() => {
    if (state.splitEnabled) placeSplitLine();
  }).observe(el.canvas);
}

el.btnHoldOriginal.addEventListener('mousedown', () => setHoldOriginal(true));
el.btnHoldOriginal.addEventListener('mouseup', () => setHoldOriginal(false));
el.btnHoldOriginal.addEventListener('mouseleave', () => setHoldOriginal(false));

// ---------------------------------------------------------------- preview: adjustments and switching

el.sliderIntensity.addEventListener('input', () => {
  state.intensity = Number(el.sliderIntensity.value) / 100;
  el.intensityVal.textContent = el.sliderIntensity.value + '%';
  applyParamsToPlayer();
});

function chooseSegment(group, chosen) {
  for (const segment of group.querySelectorAll('.seg')) {
    segment.classList.toggle('active', segment === chosen);
  }
}

el.sharpnessGroup.querySelectorAll('.seg').forEach((segment) => {
  segment.addEventListener('click', () => {
    state.sharpness = segment.dataset.sharp;
    chooseSegment(el.sharpnessGroup, segment);
    applyParamsToPlayer();
  });
});

el.sizeModeGroup.querySelectorAll('.seg').forEach((segment) => {
  segment.addEventListener('click', () => {
    state.sizeMode = segment.dataset.size;
    chooseSegment(el.sizeModeGroup, segment);
    el.outSizeHint.textContent = SIZE_MODE_HINTS[state.sizeMode] ?? SIZE_MODE_HINTS.medium;
  });
});

el.btnPrevVideo.addEventListener('click', () => loadVideoAt(state.currentIndex - 1));
el.btnNextVideo.addEventListener('click', () => loadVideoAt(state.currentIndex + 1));
el.btnChangeFolder.addEventListener('click', pickSourceFolder);
el.btnPickSource.addEventListener('click', pickSourceFolder);

// Shortcuts act only in the preview. Arrow keys on a focused slider move the
// slider rather than switching the video.
window.addEventListener('keydown', (event) => {
  if (!isViewActive('preview')) return;
  const onRange = event.target instanceof HTMLInputElement && event.target.type === 'range';
  if (event.code === 'Space') {
    event.preventDefault();
    togglePlay();
  } else if (event.code === 'ArrowRight' && !onRange) {
    loadVideoAt(state.currentIndex + 1);
  } else if (event.code === 'ArrowLeft' && !onRange) {
    loadVideoAt(state.currentIndex - 1);
  } else if ((event.key === 'b' || event.key === 'B') && !event.repeat) {
    // A held key repeats its keydown many times a second; the hold starts
    // once and keyup ends it.
    setHoldOriginal(true);
  }
});
window.addEventListener('keyup', (event) => {
  if (event.key === 'b' || event.key === 'B') setHoldOriginal(false);
});

// ---------------------------------------------------------------- slow motion

function slowActive(video) {
  return Boolean(video) && state.slowAll && video.slowStatus === 'eligible';
}

function slowTagOf(video) {
  if (!video || !state.slowAll) return null;
  if (video.slowStatus === 'eligible') {
    return {
      kind: 'apply',
      text: 'Slow 50% será aplicado',
      tip:
        'Sai a ' + video.slowOutFps + ' fps e dura o dobro do vídeo original (' +
        formatTime(2 * video.durationSec) + ')',
    };
  }
  if (video.slowStatus === 'alreadySlow') {
    return {
      kind: 'already',
      text: video.slowSource === 'camera' ? 'Já em slow (câmera): só exporta' : 'Já em slow: só exporta',
      tip: video.slowNote || 'Os metadados dizem que este vídeo já está em slow-motion',
    };
  }
  return {
    kind: 'low',
    text: 'Menos de 59 fps: sem slow',
    tip: 'Este vídeo tem ' + fmtFps(video.fps) + ' fps; só vídeos de 59 fps ou mais recebem slow',
  };
}

// Changing the source resets the rate to the default one, so both are set.
function applyPlaybackRate() {
  const rate = slowActive(currentVideo()) ? SLOW_RATE : 1;
  el.video.defaultPlaybackRate = rate;
  el.video.playbackRate = rate;
}

function drawTag(element, baseClass, tag) {
  element.className = baseClass;
  if (tag) {
    element.classList.add(tag.kind);
    element.textContent = tag.text;
    element.title = tag.tip;
  } else {
    element.classList.add('hidden');
    element.textContent = '';
    element.removeAttribute('title');
  }
}

function renderCurrentSlow() {
  const video = currentVideo();
  if (!video) return;
  const slowed = slowActive(video);
  el.currentVideoMeta.textContent =
    video.width + '×' + video.height + ' → ' + video.outWidth + '×' + video.outHeight + ' · ' +
    fmtFps(video.fps) + ' fps → ' + (slowed ? video.slowOutFps : 30) + ' fps' +
    (slowed ? ' (slow 50%)' : '') + ' · ' + formatBytes(video.sizeBytes) +
    (video.isHdr ? ' · HDR' : '');
  drawTag(el.currentSlowTag, 'slow-tag', slowTagOf(video));
  setHidden(el.slowPill, !slowed);
}

function renderVideoList() {
  el.videoList.replaceChildren();
  state.videos.forEach((video, i) => {
    const row = document.createElement('button');
    row.type = 'button';
    row.className = 'vrow';
    row.setAttribute('role', 'listitem');
    row.dataset.index = String(i);
    const name = document.createElement('span');
    name.className = 'vrow-name';
    name.textContent = i + 1 + ' · ' + video.fileName;
    const fps = document.createElement('span');
    fps.className = 'vrow-sub';
    fps.textContent = fmtFps(video.fps) + ' fps';
    const tag = document.createElement('span');
    tag.className = 'vtag hidden';
    row.append(name, fps, tag);
    row.addEventListener('click', () => loadVideoAt(i));
    el.videoList.append(row);
  });
  refreshRowTags();
  markActiveRow();
}

function refreshRowTags() {
  el.videoList.querySelectorAll('.vrow').forEach((row) => {
    const video = state.videos[Number(row.dataset.index)];
    const tag = slowTagOf(video);
    drawTag(row.querySelector('.vtag'), 'vtag', tag);
    row.title = tag ? video.fileName + ': ' + tag.text : video.fileName;
  });
}

function markActiveRow() {
  el.videoList.querySelectorAll('.vrow').forEach((row) => {
    const active = Number(row.dataset.index) === state.currentIndex;
    row.classList.toggle('active', active);
    if (active) revealInList(row);
  });
}

// Scrolls the batch list alone, by the least movement that shows the row in
// it: the sidebar around it keeps its place, and the look cards with it.
function revealInList(row) {
  const list = el.videoList;
  const box = list.getBoundingClientRect();
  const top = box.top + list.clientTop;
  const bottom = top + list.clientHeight;
  const r = row.getBoundingClientRect();
  if (r.top < top) list.scrollTop -= top - r.top;
  else if (r.bottom > bottom) list.scrollTop += Math.min(r.bottom - bottom, r.top - top);
}

function updateSlowUI() {
  const n = state.videos.length;
  const eligible = state.videos.filter((video) => video.slowStatus === 'eligible');
  const e = eligible.length;
  el.homeSlowAll.checked = state.slowAll;
  el.slowAllBox.checked = state.slowAll;
  if (!state.slowAll) {
    el.slowSummary.textContent = 'Desligado';
    el.outSlow.textContent = 'Desligado';
    el.outFormat.textContent = 'MP4 · 1080p · 30 fps';
    el.badgeSpec.textContent = '1080p · Sem áudio';
  } else if (n > 0) {
    el.slowSummary.textContent = e + ' de ' + n + ' com slow';
    el.outSlow.textContent = '50% em ' + e + ' de ' + n + ' vídeo' + (n === 1 ? '' : 's');
    const sixty = eligible.some((video) => video.slowOutFps === 60);
    el.outFormat.textContent = 'MP4 · 1080p · ' + (sixty ? '30 ou 60' : '30') + ' fps';
    el.badgeSpec.textContent = '1080p · Slow 50% · Sem áudio';
  } else {
    el.slowSummary.textContent = 'Ligado';
    el.outSlow.textContent = '50% (59 fps ou mais)';
    el.outFormat.textContent = 'MP4 · 1080p · 30 fps';
    el.badgeSpec.textContent = '1080p · Slow 50% · Sem áudio';
  }
  refreshRowTags();
  // The tags change the rows' height, which may push the current row out of sight.
  markActiveRow();
  renderCurrentSlow();
  applyPlaybackRate();
}

function setSlowAll(on) {
  state.slowAll = Boolean(on);
  updateSlowUI();
}

el.homeSlowAll.addEventListener('change', () => setSlowAll(el.homeSlowAll.checked));
el.slowAllBox.addEventListener('change', () => setSlowAll(el.slowAllBox.checked));

// ---------------------------------------------------------------- export

// No batch starts during a scan (its answer replaces the videos), while an
// update downloads or installs (its restart would end the batch midway), nor
// once an update is installed (this program is the replaced version). The
// button's title says why an update holds it, as the back end would.
function exportUpdateHold() {
  if (updState === 'installed') return 'O Zarvel foi atualizado. Abra-o de novo para exportar os vídeos.';
  if (updState === 'downloading' || updState === 'installing') {
    return 'Uma atualização do Zarvel está sendo instalada. Exporte os vídeos depois que ela terminar.';
  }
  return '';
}

function exportStartHeld() {
  return scanning || exportUpdateHold() !== '';
}

function renderExportStart() {
  el.btnStartExport.disabled = exportStartHeld();
  el.btnStartExport.title = exportUpdateHold();
}

// The batch the export view follows, or null: { own, cancelAsked }. `own`:
// started by this page; otherwise heard of by its progress, as a batch that
// ran on when the page was loaded again. Events carry no batch identity.
let followedBatch = null;

function resetExportView(totalFiles, slowAll = state.slowAll) {
  el.barOverall.style.width = '0%';
  el.barFile.style.width = '0%';
  el.expOverallPct.textContent = '0%';
  el.expFilePct.textContent = '0%';
  el.expCounter.textContent = '0 / ' + totalFiles;
  el.expSpeed.textContent = 'Iniciando...';
  el.expOutName.textContent = 'zarvel000001.mp4';
  el.expSaved.textContent = '—';
  el.exportStageSub.textContent = slowAll
    ? '1080p · Proporção original · Sem áudio · Slow-motion 50%'
    : '1080p · Proporção original · Sem áudio';
  // A new batch does not show the previous batch's encoder and clip.
  el.exportEncoderBadge.textContent = 'Detectando GPU...';
  el.expCurrentName.textContent = 'Preparando...';
}

async function startExportFlow() {
  if (exportStartHeld()) return;
  let folder;
  try {
    folder = await openDialog('Escolha a pasta de destino para os vídeos exportados');
  } catch (error) {
    toast(errorText(error));
    return;
  }
  if (!folder) return;
  // A batch that showed itself while the picker was open goes on: a start
  // now would cancel it.
  if (isViewActive('export')) return;
  state.destDir = folder;

  followedBatch = { own: true, cancelAsked: false };
  resetExportView(state.videos.length);
  showView('export');

  const req = {
    destDir: folder,
    presetId: state.selectedPresetId,
    intensity: state.intensity,
    sharpness: state.sharpness,
    sizeMode: state.sizeMode,
    slowAll: state.slowAll,
    videos: state.videos,
  };
  try {
    await invoke('start_batch_export', { req });
  } catch (error) {
    followedBatch = null;
    toast('Não foi possível iniciar a exportação: ' + errorText(error));
    showView('preview');
  }
}

// A page loaded while a batch runs shows that batch's export view at once,
// before its next progress: the back end says which batch runs. An answer
// given before a batch-done that arrived meanwhile may name the batch that
// ended, so the page asks again. Called once the batch events are heard.
let batchEnds = 0;
async function showRunningBatch() {
  for (;;) {
    const endsBefore = batchEnds;
    let running;
    try {
      running = await invoke('running_batch_export');
    } catch (_) {
      return; // the next progress shows the batch, as before
    }
    if (batchEnds !== endsBefore) continue;
    // Nothing runs, or the page follows a batch already (its progress came first).
    if (!running || followedBatch) return;
    if (running.progress) {
      onBatchProgress(running.progress);
    } else {
      followedBatch = { own: false, cancelAsked: false };
      resetExportView(running.totalFiles, running.slowAll);
      showView('export');
    }
    return;
  }
}

function onBatchProgress(p) {
  if (!p) return;
  // A batch is running that no view shows (the page was loaded again while it
  // ran, or it follows a batch that ended): its export view, with its cancel.
  if (!isViewActive('export')) {
    followedBatch ??= { own: false, cancelAsked: false };
    resetExportView(p.totalFiles);
    showView('export');
  }
  el.exportEncoderBadge.textContent = p.encoderLabel || 'Processando';
  el.exportStageSub.textContent = p.stage;
  el.expCounter.textContent = p.currentIndex + ' / ' + p.totalFiles;
  el.expOverallPct.textContent = Math.round(p.overallPercent) + '%';
  el.expFilePct.textContent = Math.round(p.filePercent) + '%';
  el.expCurrentName.textContent = p.currentFileName;
  el.expOutName.textContent = p.outputFileName;
  el.expSpeed.textContent = p.speedLabel;
  el.barOverall.style.width = p.overallPercent + '%';
  el.barFile.style.width = p.filePercent + '%';
  if (p.inputBytesDone > 0 && p.outputBytesDone > 0) {
    const saved = Math.round((1 - p.outputBytesDone / p.inputBytesDone) * 100);
    el.expSaved.textContent =
      saved > 0 ? '-' + saved + '% (' + formatBytes(p.outputBytesDone) + ')' : formatBytes(p.outputBytesDone);
  }
}

function slowSummary(d) {
  if (!d.slowEnabled) return 'Slow-motion 50%: desligado.';
  let line =
    'Slow-motion 50%: aplicado em ' + countPhrase(d.slowAppliedCount, ' vídeo', ' vídeos') + ' de ' +
    d.exportedCount + '.';
  const parts = [];
  if (d.slowAlreadyCount > 0) {
    parts.push(
      countPhrase(d.slowAlreadyCount, ' vídeo', ' vídeos') + ' já em slow (só exportado' +
        (d.slowAlreadyCount === 1 ? '' : 's') + ')');
  }
  if (d.slowLowFpsCount > 0) {
    parts.push(
      countPhrase(d.slowLowFpsCount, ' vídeo', ' vídeos') + ' com menos de 59 fps (só exportado' +
        (d.slowLowFpsCount === 1 ? '' : 's') + ')');
  }
  if (parts.length > 0) line += ' ' + parts.join('; ') + '.';
  return line;
}

// The folder "Abrir pasta de destino" opens: that of the batch the done view
// shows, whatever folder the page chose since.
let doneFolder = '';

// A start asks the batch before it to stop. While this page's own batch runs
// and nobody asked it to stop, a cancelled end is that earlier batch's (one
// the page had not heard of yet): the own batch goes on.
function isEarlierBatchEnd(d) {
  return Boolean(d?.cancelled) && followedBatch?.own === true && !followedBatch.cancelAsked;
}

function onBatchDone(d) {
  batchEnds += 1;
  if (!d) return;
  if (isEarlierBatchEnd(d)) return;
  followedBatch = null;
  doneFolder = String(d.destDir ?? '');
  // A batch that exported nothing without being cancelled is no success.
  const nothingExported = !d.cancelled && !(d.exportedCount > 0);
  el.doneIcon.textContent = d.cancelled || nothingExported ? '!' : '✓';
  el.doneTitle.textContent = d.cancelled
    ? 'Exportação cancelada'
    : nothingExported
      ? 'Nenhum vídeo foi exportado'
      : 'Lote exportado com sucesso';
  el.doneSubtitle.textContent = d.encoderLabel + ' · Salvo em ' + d.destDir;
  el.doneCount.textContent = d.exportedCount + ' vídeo(s)';
  el.doneTime.textContent = Number(d.elapsedSec).toFixed(1) + 's';
  // Each size stays whole on its line: a box too narrow for both breaks
  // after the arrow rather than cutting the exported size.
  const sizeBefore = document.createElement('span');
  sizeBefore.textContent = formatBytes(d.totalInputBytes) + ' →';
  const sizeAfter = document.createElement('span');
  sizeAfter.textContent = formatBytes(d.totalOutputBytes);
  el.doneSize.replaceChildren(sizeBefore, ' ', sizeAfter);
  // Beside the failed clips, those saved under another number because a
  // file took their own name meanwhile.
  const lines = [d.errors, d.renamed].flatMap((list) => (Array.isArray(list) ? list : []));
  el.doneErrors.replaceChildren(
    ...lines.map((text) => {
      const line = document.createElement('div');
      line.textContent = text;
      return line;
    }));
  setHidden(el.doneErrors, lines.length === 0);
  el.doneSlowLine.textContent = slowSummary(d);
  showView('done');
}

el.btnStartExport.addEventListener('click', startExportFlow);
el.btnCancelExport.addEventListener('click', () => {
  if (followedBatch) followedBatch.cancelAsked = true;
  invoke('cancel_batch_export').catch(() => {});
});
el.btnOpenDest.addEventListener('click', () => invoke('open_folder', { path: doneFolder }).catch(() => {}));
// A page that never imported (loaded again while its batch ran) has no
// filters to go back to.
el.btnBackPreview.addEventListener('click', () => showView(state.videos.length > 0 ? 'preview' : 'home'));
el.btnNewBatch.addEventListener('click', () => showView('home'));

// ---------------------------------------------------------------- update banner

// The download page on the maker's site; it lies under one of the addresses
// that open_site accepts.
const DOWNLOAD_PAGE = 'https://quorindel.com/zarvel/download/';
const UPDATE_FIRST_CHECK_MS = 3500;
const UPDATE_EVERY_MS = 6 * 60 * 60 * 1000;
const UPDATE_FOCUS_AFTER_MS = 60 * 60 * 1000;
const NOTES_LINE_MAX = 160;

let upd = null;
let updState = 'idle';
let updPct = null;
let updErr = '';
let updDismissed = '';
let updBusy = false;
let updLast = 0;
let exportingNow = false;

// The states in which no check or installation starts: one under way, or
// the new version installed and waiting for the program to be opened again.
function updateLocked() {
  return updState === 'downloading' || updState === 'installing' || updState === 'installed';
}

// What the page says once an update is installed and Zarvel must be opened again.
const INSTALLED_DONE = 'A atualização foi instalada.';
const INSTALLED_REOPEN = 'Abra o Zarvel de novo para usar a nova versão.';

async function checkUpdate(manual) {
  // Installed already: nothing to look for until Zarvel is opened again.
  if (manual && updState === 'installed') {
    toast(INSTALLED_DONE + ' ' + INSTALLED_REOPEN);
    return;
  }
  if (updBusy || updateLocked()) return;
  updBusy = true;
  try {
    const info = await invoke('update_check');
    updLast = Date.now();
    if (info) {
      upd = info;
      if (manual) updDismissed = '';
    } else {
      upd = null;
      updState = 'idle';
      if (manual) toast('O Zarvel já está na versão mais recente.');
    }
    renderUpdate();
  } catch (error) {
    if (manual) toast(errorText(error));
  } finally {
    updBusy = false;
  }
}

async function startUpdate() {
  if (!upd || updateLocked()) return;
  updState = 'downloading';
  updPct = null;
  updErr = '';
  renderUpdate();
  try {
    await invoke('update_install');
  } catch (error) {
    // The new version may stand although the restart failed: then nothing is
    // to be tried again.
    updState = (await updateInstalled()) ? 'installed' : 'error';
    updErr = errorText(error);
    renderUpdate();
  }
}

// Whether the back end has put a new version in place whose restart failed.
async function updateInstalled() {
  try {
    return (await invoke('update_installed')) === true;
  } catch {
    return false;
  }
}

function firstNotesLine(notes) {
  const line = String(notes ?? '').split(/\r?\n/)[0].trim();
  return Array.from(line).slice(0, NOTES_LINE_MAX).join('');
}

function renderUpdate() {
  renderExportStart();
  if (updState === 'installed') {
    renderInstalled();
    return;
  }
  const visible =
    upd !== null &&
    (updState !== 'idle' || updDismissed !== upd.version) &&
    !(exportingNow && updState === 'idle');
  if (!visible) {
    setHidden(el.updateBar, true);
    return;
  }
  const busy = updState === 'downloading' || updState === 'installing';
  const bold = document.createElement('strong');
  const parts = [bold];
  if (updState === 'idle') {
    bold.textContent = 'Nova versão ' + upd.version + ' disponível.';
    parts.push(' Você está na ' + upd.current + '. Deseja atualizar agora?');
    const line = firstNotesLine(upd.notes);
    if (line !== '') {
      const small = document.createElement('small');
      small.textContent = line;
      parts.push(document.createElement('br'), small);
    }
  } else if (updState === 'downloading') {
    bold.textContent = 'Baixando a versão ' + upd.version;
    parts.push(updPct === null ? ' …' : ' · ' + updPct + '%');
  } else if (updState === 'installing') {
    bold.textContent = 'Instalando a versão ' + upd.version + '.';
    parts.push(' O Zarvel vai fechar e abrir sozinho em instantes.');
  } else {
    bold.textContent = 'Atualização interrompida.';
    parts.push(' ' + updErr);
  }
  el.updMsg.replaceChildren(...parts);
  setHidden(el.updTrack, !busy);
  el.updFill.style.width = (updState === 'installing' ? 100 : (updPct ?? 0)) + '%';
  setHidden(el.updGo, busy);
  setHidden(el.updLater, busy);
  setHidden(el.updSite, updState !== 'error');
  el.updGo.textContent = updState === 'error' ? 'Tentar de novo' : 'Atualizar agora';
  setHidden(el.updateBar, false);
}

// Installed, but the program was not started again: it stays until the user
// opens it again, with nothing to retry or put off.
function renderInstalled() {
  const bold = document.createElement('strong');
  bold.textContent = INSTALLED_DONE;
  el.updMsg.replaceChildren(bold, ' ' + INSTALLED_REOPEN);
  for (const part of [el.updTrack, el.updGo, el.updLater, el.updSite]) setHidden(part, true);
  setHidden(el.updateBar, false);
}

function onUpdateProgress(payload) {
  const total = payload ? Number(payload.total) : 0;
  let pct = null;
  if (payload && payload.total != null && total !== 0) {
    pct = Math.min(100, Math.floor((100 * (Number(payload.done) || 0)) / total));
  }
  if (pct === updPct) return;
  updPct = pct;
  if (updState === 'downloading') renderUpdate();
}

el.updGo.addEventListener('click', startUpdate);
el.updLater.addEventListener('click', () => {
  if (upd) updDismissed = upd.version;
  updState = 'idle';
  renderUpdate();
});
el.updSite.addEventListener('click', () =>
  invoke('open_site', { url: DOWNLOAD_PAGE }).catch((error) => toast(errorText(error))));

// ---------------------------------------------------------------- about

// A button in the top bar opens a small panel under it with the manual update
// check, the version and the FFmpeg licence note.
const FFMPEG_SITE = 'https://ffmpeg.org';

function buildAbout() {
  const button = document.createElement('button');
  button.type = 'button';
  button.id = 'btn-about';
  button.className = 'btn btn-ghost btn-sm';
  button.textContent = 'Sobre';
  button.title = 'Sobre o Zarvel e atualizações';
  button.setAttribute('aria-expanded', 'false');
  button.setAttribute('aria-controls', 'about-panel');

  const panel = document.createElement('section');
  panel.id = 'about-panel';
  panel.className = 'about-panel hidden';
  panel.setAttribute('aria-label', 'Sobre o Zarvel');
  const check = document.createElement('button');
  check.type = 'button';
  check.id = 'btn-check-update';
  check.className = 'btn btn-ghost';
  check.textContent = 'Procurar atualização';
  const version = document.createElement('p');
  version.id = 'about-version';
  version.className = 'legal-note';
  version.textContent = 'Zarvel';
  const note = document.createElement('p');
  note.id = 'about-ffmpeg';
  note.className = 'legal-note';
  note.textContent =
    'O Zarvel usa o FFmpeg (licença GPL), que vai junto com o programa. ' +
    'O texto da licença e o código-fonte estão em ' + FFMPEG_SITE + ' e na pasta "licencas" do Zarvel.';
  panel.append(check, version, note);

  // Beside the spec badge, at the right end of the top bar.
  el.badgeSpec.parentElement.insertBefore(button, el.badgeSpec);
  document.body.append(panel);

  const close = () => {
    setHidden(panel, true);
    button.setAttribute('aria-expanded', 'false');
  };
  button.addEventListener('click', async () => {
    if (!panel.classList.contains('hidden')) {
      close();
      return;
    }
    setHidden(panel, false);
    button.setAttribute('aria-expanded', 'true');
    try {
      version.textContent = 'Zarvel ' + (await shellObject().app.getVersion());
    } catch (_) {
      version.textContent = 'Zarvel';
    }
  });
  check.addEventListener('click', () => checkUpdate(true));
  document.addEventListener('mousedown', (event) => {
    if (!panel.contains(event.target) && event.target !== button) close();
  });
  window.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') close();
  });
}

// ---------------------------------------------------------------- start-up

// The preview view's first style and layout in this web view costs a few
// hundred milliseconds (its text runs, the emoji font and the form controls
// meet the web view's caches for the first time), which would otherwise land
// between the first scan's answer and the view on the screen. It is laid out
// once, unseen, once the home view has been painted; the class comes off
// within the same task, so nothing of it is ever painted or focusable.
function warmPreviewView() {
  const view = $('view-preview');
  if (view.classList.contains('active')) return;
  view.classList.add('warming');
  view.getBoundingClientRect();
  view.classList.remove('warming');
}

async function bootstrap() {
  try {
    state.presets = await invoke('get_presets');
    renderPresets();
    nextPaint().then(warmPreviewView);
  } catch (error) {
    // The catalogue is built into the program; should it fail, say so and
    // keep the rest of the page working.
    toast(errorText(error));
  }
  try {
    await listen('batch-progress', (event) => onBatchProgress(event.payload));
    await listen('batch-done', (event) => onBatchDone(event.payload));
  } catch (error) {
    toast(errorText(error));
    return;
  }
  await showRunningBatch();
}

// The banner's own listeners stand apart from the export views'.
async function subscribeUpdateEvents() {
  try {
    await listen('update_progress', (event) => onUpdateProgress(event.payload));
    await listen('update_installing', () => {
      updState = 'installing';
      renderUpdate();
    });
    await listen('batch-progress', () => {
      if (exportingNow) return;
      exportingNow = true;
      renderUpdate();
    });
    await listen('batch-done', (event) => {
      // The end of a batch that the page's own start stopped: its own runs on.
      if (isEarlierBatchEnd(event.payload)) return;
      exportingNow = false;
      renderUpdate();
    });
  } catch (_) {
    // Without events the banner still offers releases from the checks.
  }
}

// A page loaded again after an update was installed (and its restart failed)
// comes back saying so, with the export held.
async function restoreInstalled() {
  if (!(await updateInstalled())) return;
  updState = 'installed';
  renderUpdate();
}

buildAbout();
showView('home');
subscribeUpdateEvents();
restoreInstalled();
bootstrap();
setTimeout(() => checkUpdate(false), UPDATE_FIRST_CHECK_MS);
setInterval(() => checkUpdate(false), UPDATE_EVERY_MS);
window.addEventListener('focus', () => {
  if (Date.now() - updLast > UPDATE_FOCUS_AFTER_MS) checkUpdate(false);
});
