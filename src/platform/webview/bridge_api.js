// The page bridge's API for the page: window.__TOLMI__, in the top frame of every document,
// at document start, before the page's own scripts. It talks to the shell's relay over a
// MessagePort that it hands over once, at once, through window.postMessage.
//
//   __TOLMI__.invoke(command, args)   -> Promise resolving with the command's JSON answer or
//                                        rejecting with its error text (a string); `args` a
//                                        JSON-serialisable object (default {}), or a
//                                        Uint8Array / ArrayBuffer sent as raw bytes
//   __TOLMI__.listen(event, handler)  -> Promise of a function that removes the listener;
//                                        handler({ event, id, payload }) for each event
//   __TOLMI__.unlisten(event, id)     -> Promise; removes a listener by its id
//   __TOLMI__.emit(event, payload)    -> Promise; sends an event to every listener
(function () {
  'use strict';
  // document.open() runs this script again in the same window global: the API installed by
  // the first run (a fixed property of the window, which no page script can replace) keeps
  // its channel, its pending calls and its listeners, and no second hand-shake is sent.
  if (window.__TOLMI__ !== undefined) return;
  const channel = new MessageChannel();
  const port = channel.port1;
  const pending = new Map();
  const handlers = new Map();
  const stringify = JSON.stringify;
  let nextId = 1;

  port.onmessage = (message) => {
    const data = message.data;
    if (typeof data !== 'object' || data === null) return;
    if (typeof data.listener === 'number') {
      const handler = handlers.get(data.listener);
      if (handler !== undefined) {
        handler({ event: data.event, id: data.listener, payload: data.payload });
      }
      return;
    }
    const call = pending.get(data.id);
    if (call === undefined) return;
    pending.delete(data.id);
    if (data.ok) {
      call.resolve(data.value);
    } else {
      call.reject(data.error);
    }
  };
  window.postMessage({ tolmiBridge: 'connect' }, '*', [channel.port2]);

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      // A lone surrogate cannot travel as JSON text: the name goes as well-formed Unicode (each
      // lone surrogate replaced by U+FFFD), so that such a call is answered (as an unknown
      // command) rather than lost on the way. toWellFormed takes milliseconds where a
      // regular expression took seconds over a name of 50 MiB.
      const message = { id: nextId++, command: String(command).toWellFormed() };
      if (args instanceof ArrayBuffer) {
        message.bytes = new Uint8Array(args);
      } else if (ArrayBuffer.isView(args)) {
        message.bytes = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      } else {
        let text;
        try {
          text = stringify(args === undefined ? {} : args);
        } catch (error) {
          reject(String(error && error.message));
          return;
        }
        message.args = text === undefined ? 'null' : text;
      }
      pending.set(message.id, { resolve: resolve, reject: reject });
      port.postMessage(message);
    });
  }

  function unlisten(event, id) {
    handlers.delete(id);
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'the handler must be a function';
    const id = nextId++;
    handlers.set(id, handler);
    try {
      await invoke('plugin:event|listen', { event: event, target: { kind: 'Any' }, handler: id });
    } catch (error) {
      handlers.delete(id);
      throw error;
    }
    return () => unlisten(event, id);
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }

  Object.defineProperty(window, '__TOLMI__', {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, emit: emit }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
