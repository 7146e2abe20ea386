// The page bridge's relay. It runs in the shell's isolated script world of the top frame
// only, at document start, where the native message handler is registered and where no
// script of the page can reach. The page's API (bridge_api.js) hands it one MessagePort
// through window.postMessage; the relay accepts exactly one such port per document, and
// only from this very window, and records the origin that the browser reports for it. Every
// call on the port goes on to native code with the bridge key and that origin; the answer
// comes back on the port. The shell fills in the key when it installs the script.
(function () {
  'use strict';
  const KEY = '__TOLMI_BRIDGE_KEY__';
  const handler = window.webkit.messageHandlers.tolmiBridge;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  // Tells this document's listeners apart from those of the window's earlier documents.
  const documentToken = String(Math.random()).slice(2) + '-' + String(Date.now());
  let port = null;
  let origin = null;

  function answer(id, reply) {
    if (typeof reply !== 'string') return;  // a dropped call gets no answer
    let value;
    try {
      value = parse(reply);
    } catch (e) {
      port.postMessage({ id: id, ok: false, error: 'invalid answer to the call' });
      return;
    }
    port.postMessage({ id: id, ok: true, value: value });
  }

  function forward(message) {
    if (typeof message !== 'object' || message === null) return;
    const id = message.id;
    if (typeof id !== 'number') return;
    const call = {
      key: KEY,
      origin: origin,
      document: documentToken,
      command: String(message.command),
    };
    if (message.bytes instanceof Uint8Array) {
      call.bytes = Array.from(message.bytes);
    } else {
      call.args = typeof message.args === 'string' ? message.args : 'null';
    }
    handler.postMessage(stringify(call)).then(
      (reply) => answer(id, reply),
      (error) => port.postMessage({ id: id, ok: false, error: String(error && error.message) }));
  }

  window.addEventListener('message', (event) => {
    if (port !== null || event.source !== window) return;
    const data = event.data;
    if (typeof data !== 'object' || data === null || data.tolmiBridge !== 'connect') return;
    if (event.ports.length !== 1) return;
    port = event.ports[0];
    origin = event.origin;
    port.onmessage = (call) => forward(call.data);
  }, true);

  // Native code delivers events of listeners registered by this document.
  globalThis.__tolmiDeliver = (document, id, event, payload) => {
    if (port === null || document !== documentToken) return;
    let value;
    try {
      value = parse(payload);
    } catch (e) {
      return;
    }
    port.postMessage({ listener: id, event: event, payload: value });
  };
})();
