// Where a switch's time goes inside the web view: appended to a page that has
// `player` (a ZarvelGLPlayer) and `video` in scope, it prints to the console
// (the shell writes it to standard output with import_trace.patch's console
// line) one line per switch: milliseconds from the → key's keydown to each
// media event of the new source, to the first draw that uploaded a frame of
// it, and the time spent in draws and in the other tasks meanwhile.
//   SWITCH {"emptied":1.2,"loadstart":1.5,...,"drawn":240.1,"draws":[...]}
(() => {
  const EVENTS = ['emptied', 'loadstart', 'durationchange', 'loadedmetadata', 'loadeddata', 'canplay',
    'play', 'playing', 'seeking', 'seeked', 'ratechange', 'waiting', 'timeupdate', 'resize'];
  let trace = null;
  const stamp = (name) => {
    if (trace && !(name in trace.at)) trace.at[name] = +(performance.now() - trace.t0).toFixed(1);
  };
  window.addEventListener('keydown', (event) => {
    if (event.code !== 'ArrowRight') return;
    trace = { t0: performance.now(), at: {}, draws: [], frames: [] };
    const mine = trace;
    // Display frames after the key until the first frame is drawn: the time
    // since the previous one, and the page's own rendering update after the
    // frame's callbacks (style, layout, paint; up to a message posted from
    // the callback).
    let last = performance.now();
    const channel = new MessageChannel();
    const frame = () => {
      if (trace !== mine || 'drawn' in mine.at) return;
      const now = performance.now();
      const entry = [+(now - last).toFixed(1), null];
      mine.frames.push(entry);
      last = now;
      channel.port1.onmessage = () => { entry[1] = +(performance.now() - now).toFixed(1); };
      channel.port2.postMessage(0);
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }, true);
  for (const name of EVENTS) video.addEventListener(name, () => stamp(name));
  const render = player.renderFrame.bind(player);
  player.renderFrame = () => {
    const before = performance.now();
    const blank = player._blank;
    render();
    if (!trace || 'drawn' in trace.at) return;
    const spent = +(performance.now() - before).toFixed(1);
    trace.draws.push(spent);
    if (blank && !player._blank) {
      stamp('drawn');
      trace.at.drawCost = spent;
      const { at, draws, frames } = trace;
      setTimeout(() => console.log('SWITCH ' + JSON.stringify({ ...at, draws, frames })), 0);
    }
  };
})();
