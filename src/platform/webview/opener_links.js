// The URL opener's link interception, in the top frame of every document: a primary-button
// click on a link that would open a new window (target "_blank", or Ctrl or Shift held) to an
// http, https, mailto or tel address is cancelled and the address is opened with the
// system's default handler instead. Fire and forget: the answer is not awaited. A new-window
// link whose address is longer than any handler can be given is dropped: its click is
// cancelled and nothing is called. The shell fills in the limit when it installs the script.
(function () {
  'use strict';
  const bridge = window.__TOLMI__;
  if (bridge === undefined) return;
  const invoke = bridge.invoke;
  const SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  // The longest address, in bytes, that can be handed to a handler (OPENER_URL_LIMIT in
  // opener.hpp).
  const URL_LIMIT = __TOLMI_OPENER_URL_LIMIT__;

  // HTML anchors give strings; SVG anchors give animated strings.
  function text(value) {
    if (typeof value === 'string') return value;
    return value && typeof value.baseVal === 'string' ? value.baseVal : '';
  }

  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find(
      (node) => node instanceof Node && node.nodeName.toUpperCase() === 'A');
    if (link === undefined) return;
    const href = link.href;  // read once: each read of a long address takes its time again
    const address = text(href);
    if (address === '') return;
    if (!(text(link.target) === '_blank' || event.ctrlKey || event.shiftKey)) return;
    // An HTML link gives its address resolved: each UTF-16 unit of it makes at least one byte,
    // so one with more units than the limit is over it, and it is dropped before it is parsed
    // again (a new window would show nothing here either, whatever its scheme). An SVG link
    // gives its address as written, which resolving may shorten, and every address is
    // measured once parsed: its serialisation is ASCII, other characters percent-encoded.
    const resolved = typeof href === 'string';
    if (resolved && address.length > URL_LIMIT) {
      event.preventDefault();
      return;
    }
    let url;
    try {
      url = resolved ? new URL(address) : new URL(address, document.baseURI);
    } catch (error) {
      return;
    }
    if (!SCHEMES.includes(url.protocol)) return;
    event.preventDefault();
    if (url.href.length > URL_LIMIT) return;
    invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  });
})();
