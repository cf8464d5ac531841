// The shell's global script object, injected into the embedded page before
// its own scripts run (top frame only). Contract: page_bridge.md.
(() => {
  'use strict';
  const TOKEN = '@PAGE_TOKEN@';
  const DRAG_ATTRIBUTE = 'data-zarvel-drag-region';
  const channel = window.webkit.messageHandlers.zarvel;

  // Calls waiting for their answers, by id. The ids carry a mark of this
  // load of the page, so that an answer meant for a page that was loaded
  // before this one settles nothing here.
  const LOAD = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(16)).join('');
  const pending = new Map();  // id -> { resolve, reject }
  let nextCallId = 1;

  // Settles a waiting call with its answer, { ok } or { err }.
  function settle(id, answer) {
    const call = pending.get(id);
    if (!call) return;  // an earlier page's call, or one already settled
    pending.delete(id);
    if (Object.prototype.hasOwnProperty.call(answer, 'err')) {
      call.reject(answer.err);
    } else {
      call.resolve(answer.ok);
    }
  }

  // One call of the back end; always a promise, rejected with a text (the
  // command's error text, or why the call could not be sent). The back end
  // acknowledges the message at once (a null reply) and sends the answer
  // later through deliver(), beside the events; a message it refuses is
  // answered in the reply itself.
  function send(kind, name, args) {
    return new Promise((resolve, reject) => {
      const id = LOAD + '.' + nextCallId++;
      const failed = (error) => settle(id, { err: String(error) });
      pending.set(id, { resolve, reject });
      try {
        const message = JSON.stringify({ t: TOKEN, k: kind, n: String(name), a: args ?? {}, i: id });
        channel.postMessage(message).then((reply) => {
          try {
            if (typeof reply === 'string') settle(id, JSON.parse(reply));
          } catch (error) {
            failed(error);
          }
        }, failed);
      } catch (error) {
        failed(error);
      }
    });
  }
  const operation = (name, args) => send('op', name, args);

  // ---- events ----
  const handlers = new Map();       // event name -> Map(id -> handler)
  const registrations = new Map();  // event name -> promise of the back end's registration
  let nextListenerId = 1;

  async function listen(event, handler) {
    event = String(event);
    let set = handlers.get(event);
    if (!set) {
      set = new Map();
      handlers.set(event, set);
      registrations.set(event, operation('event|listen', { event }));
    }
    const id = nextListenerId++;
    set.set(id, handler);
    try {
      await registrations.get(event);
    } catch (error) {
      set.delete(id);
      throw error;
    }
    return () => {
      if (!set.delete(id) || set.size > 0 || handlers.get(event) !== set) return;
      handlers.delete(event);
      registrations.delete(event);
      operation('event|unlisten', { event }).catch(() => {});
    };
  }

  // What the back end sends: events ([name, payload]) and answers to calls
  // ({ i, ok } or { i, err }), in the order it sent them.
  function deliver(batch) {
    for (const item of batch) {
      if (!Array.isArray(item)) {
        settle(item.i, item);
        continue;
      }
      const [event, payload] = item;
      const set = handlers.get(event);
      if (!set) continue;
      for (const [id, handler] of [...set]) {
        try {
          handler({ event, id, payload });
        } catch (error) {
          console.error(error);
        }
      }
    }
  }

  // ---- drag regions ----
  document.addEventListener('mousedown', (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute(DRAG_ATTRIBUTE)) {
      return;
    }
    event.preventDefault();
    operation(event.detail === 2 ? 'window|toggle_maximize' : 'window|start_dragging').catch(
      (error) => console.error(error));
  });

  const invoke = (command, args) => send('cmd', command, args);
  const shell = {
    core: { invoke },
    invoke,
    event: { listen },
    listen,
    app: {
      getName: () => operation('app|name'),
      getVersion: () => operation('app|version'),
      getIdentifier: () => operation('app|identifier'),
    },
    dialog: {
      // options: { directory, multiple, title } -> path, list of paths, or null
      open: (options) => operation('dialog|open', options),
    },
    window: {
      startDragging: () => operation('window|start_dragging'),
      toggleMaximize: () => operation('window|toggle_maximize'),
      title: () => operation('window|title'),
      innerSize: () => operation('window|inner_size'),
      outerSize: () => operation('window|outer_size'),
      scaleFactor: () => operation('window|scale_factor'),
      isMaximized: () => operation('window|is_maximized'),
      isFocused: () => operation('window|is_focused'),
    },
    updater: {
      check: () => operation('updater|check'),
      downloadAndInstall: () => operation('updater|download_and_install'),
    },
    dragRegionAttribute: DRAG_ATTRIBUTE,
  };
  Object.defineProperty(window, '__ZARVEL__', { value: shell });
  Object.defineProperty(window, '__ZARVEL_INTERNAL__', { value: Object.freeze({ deliver }) });
})();
