// The URL opener's link interception, in the top frame of every document: a primary-button
// click on a link that would open a new window (target "_blank", or Ctrl or Shift held) to an
// http, https, mailto or tel address is cancelled and the address is opened with the
// system's default handler instead. Fire and forget: the answer is not awaited.
(function () {
  'use strict';
  const bridge = window.__TOLMI__;
  if (bridge === undefined) return;
  const invoke = bridge.invoke;
  const SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];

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
    const address = text(link.href);
    if (address === '') return;
    if (!(text(link.target) === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try {
      url = typeof link.href === 'string' ? new URL(address) : new URL(address, document.baseURI);
    } catch (error) {
      return;
    }
    if (!SCHEMES.includes(url.protocol)) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  });
})();
