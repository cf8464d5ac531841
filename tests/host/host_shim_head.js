// The test host's stand-in for the web view's message channel: the shell's own
// page bridge script (appended after this) posts its messages here, and they
// travel to the test host over HTTP. Window operations that only the browser
// can answer (sizes, focus) are answered here.
(() => {
  'use strict';
  const SESSION = Math.random().toString(16).slice(2) + Date.now().toString(16);
  const local = {
    'window|start_dragging': () => null,
    'window|toggle_maximize': () => null,
    'window|inner_size': () => ({ width: window.innerWidth, height: window.innerHeight }),
    'window|outer_size': () => ({ width: window.outerWidth, height: window.outerHeight }),
    'window|scale_factor': () => window.devicePixelRatio,
    'window|is_maximized': () => false,
    'window|is_focused': () => document.hasFocus(),
  };
  async function postMessage(text) {
    let message = null;
    try {
      message = JSON.parse(text);
    } catch (_) {}
    if (message && message.k === 'op' && Object.prototype.hasOwnProperty.call(local, message.n)) {
      return JSON.stringify({ ok: local[message.n]() });
    }
    const reply = await fetch('/__zarvel__/message?s=' + SESSION, {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: text,
    });
    return reply.text();
  }
  Object.defineProperty(window, 'webkit', {
    value: { messageHandlers: { zarvel: { postMessage } } },
  });
  Object.defineProperty(window, '__ZARVEL_HOST_SESSION__', { value: SESSION });
})();
