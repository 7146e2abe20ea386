// The page bridge's relay. It runs in the shell's isolated script world of the top frame
// only, at document start, where the native message handler is registered and where no
// script of the page can reach. The page's API (bridge_api.js) hands it one MessagePort
// through window.postMessage; the relay accepts exactly one such port per document, and
// only from this very window, and records the origin that the browser reports for it. Every
// call on the port goes on to native code with the bridge key and that origin; the answer
// comes back on the port. The shell fills in the key and the name limit when it installs the
// script.
//
// document.open() runs the document-start scripts again in the same window global, whose
// globals in this world survive it, while the window's event listeners are removed. So the
// relay keeps its state in this world's global (invisible to the page) and a second run
// keeps it: the document keeps its one port, and its listeners keep hearing their events.
(function () {
  'use strict';
  const installed = globalThis.__tolmiRelay;
  if (installed !== undefined) {
    installed.listen();
    return;
  }

  const KEY = '__TOLMI_BRIDGE_KEY__';
  // The longest command name, in bytes of UTF-8, that goes to native code (see
  // BRIDGE_COMMAND_NAME_LIMIT in bridge_message.hpp).
  const NAME_LIMIT = __TOLMI_COMMAND_NAME_LIMIT__;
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

  // Native code reads the small envelope first and decides admission from it alone; the body
  // beside it (the arguments' JSON text, or a byte body in base64) is read only when admitted.
  // A call with a large body first asks for admission with the envelope alone, so that a
  // refused call never carries its body out of this process.
  const ADMIT_FIRST_SIZE = 65536;

  // Posts `call` to native code; `then` receives the reply, and a rejection (the refusal or the
  // command's error) goes back to the page, its text passed through `named`.
  function post(id, call, then, named) {
    handler.postMessage(call).then(then, (error) => {
      port.postMessage({ id: id, ok: false, error: named(String(error && error.message)) });
    });
  }

  function send(id, call, named) {
    post(id, call, (reply) => answer(id, reply), named);
  }

  // Why a text is not well-formed: where its first lone surrogate is, in UTF-16 units.
  function loneSurrogate(text) {
    for (let at = 0; at < text.length; ++at) {
      const unit = text.charCodeAt(at);
      if (unit < 0xd800 || unit > 0xdfff) continue;
      const next = at + 1 < text.length ? text.charCodeAt(at + 1) : 0;
      if (unit <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) {
        ++at;
        continue;
      }
      return 'the text is not well-formed Unicode: a lone surrogate U+' +
        unit.toString(16).toUpperCase() + ' at UTF-16 offset ' + at;
    }
    return 'the text is not well-formed Unicode';
  }

  // Sends the page's call `message` to native code as a call of `command`.
  //
  // The arguments' text goes on as it is, and the page's API always sends JSON.stringify's
  // output, which is well-formed; but a page can post any text on the API's port. The text's
  // conversion to UTF-8 on the way out ends it at its first lone surrogate, which would hand
  // native code a shorter text that may well parse and run. Such a call is refused here in
  // native code's words for a malformed argument text, once native code has admitted the call
  // from its envelope alone, so that a call its origin may not make is refused as that first.
  function forwardAs(id, command, message, named) {
    const envelope = stringify({
      key: KEY,
      origin: origin,
      document: documentToken,
      command: command,
    });
    const bytes = message.bytes instanceof Uint8Array ? message.bytes : null;
    const args = typeof message.args === 'string' ? message.args : 'null';
    const malformed = bytes === null && !args.isWellFormed();
    const withBody = () => {
      if (bytes !== null) return { envelope: envelope, bytes: bytes.toBase64() };
      return { envelope: envelope, args: args };
    };
    if (!malformed && (bytes !== null ? bytes.length : args.length) < ADMIT_FIRST_SIZE) {
      send(id, withBody(), named);
      return;
    }
    post(id, { envelope: envelope, admit: true }, (reply) => {
      if (typeof reply !== 'string') return;  // dropped: no answer
      if (!malformed) {
        send(id, withBody(), named);
        return;
      }
      const error = 'invalid arguments for command ' + command + ': ' + loneSurrogate(args);
      port.postMessage({ id: id, ok: false, error: named(error) });
    }, named);
  }

  // Whether `command` is longer than NAME_LIMIT bytes of UTF-8 (a lone surrogate counted as the
  // three bytes of U+FFFD, as the encoder writes it). It is when it has more UTF-16 units than
  // that, since each unit makes at least one byte; only a short name is encoded.
  const encoder = new TextEncoder();
  function overLong(command) {
    return command.length > NAME_LIMIT || encoder.encode(command).length > NAME_LIMIT;
  }

  // A name longer than NAME_LIMIT bytes is no command's. It never leaves this process: WebKit
  // would copy the whole envelope into the UI process, and native code would name the command
  // in its answer. The page gets the answer that native code gives such a name all the same:
  // - a built-in ("plugin:") name is in no grant, so it is refused here, from every origin;
  // - any other name is one of the program's own commands, which are admitted by origin alone.
  //   The call goes to native code as it is, body included, under a short stand-in name that
  //   is no command's and no built-in's; native code decides admission, reads the body and
  //   finds no command, and the name takes the stand-in's place in the answer (where a text
  //   first names it, it names the command).
  // A name with a lone surrogate cannot travel as JSON text (native code drops its envelope):
  // such a call is dropped here as well, unanswered.
  const LONG_NAME_STAND_IN = '(over-long name)';

  function forward(message) {
    if (typeof message !== 'object' || message === null) return;
    const id = message.id;
    if (typeof id !== 'number') return;
    const command = String(message.command);
    if (!overLong(command)) {
      forwardAs(id, command, message, (text) => text);
      return;
    }
    if (!command.isWellFormed()) return;
    if (command.startsWith('plugin:')) {
      port.postMessage({ id: id, ok: false, error: 'Command ' + command + ' not allowed by ACL' });
      return;
    }
    const named = (text) => text.replace(LONG_NAME_STAND_IN, () => command);
    forwardAs(id, LONG_NAME_STAND_IN, message, named);
  }

  function onMessage(event) {
    if (port !== null || event.source !== window) return;
    const data = event.data;
    if (typeof data !== 'object' || data === null || data.tolmiBridge !== 'connect') return;
    if (event.ports.length !== 1) return;
    port = event.ports[0];
    origin = event.origin;
    port.onmessage = (call) => forward(call.data);
  }

  // Until the hand-shake has come, listens for it; adding the same listener again is a no-op.
  function listen() {
    if (port === null) window.addEventListener('message', onMessage, true);
  }

  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(globalThis, '__tolmiRelay', { ...fixed, value: Object.freeze({ listen }) });
  // Native code delivers events of listeners registered by this document.
  Object.defineProperty(globalThis, '__tolmiDeliver', {
    ...fixed,
    value: (document, id, event, payload) => {
      if (port === null || document !== documentToken) return;
      let value;
      try {
        value = parse(payload);
      } catch (e) {
        return;
      }
      port.postMessage({ listener: id, event: event, payload: value });
    },
  });
  listen();
})();
