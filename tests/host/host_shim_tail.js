// Events of the test host arrive as server-sent events, each one batch of
// [name, payload] pairs, in the order the back end emitted them.
(() => {
  'use strict';
  const source = new EventSource('/__zarvel__/events?s=' + window.__ZARVEL_HOST_SESSION__);
  source.onmessage = (message) => window.__ZARVEL_INTERNAL__.deliver(JSON.parse(message.data));
})();
