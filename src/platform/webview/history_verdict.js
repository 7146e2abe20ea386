// Tells the shell, from every frame, whether the page cancelled the keydown of Alt+Left or
// Alt+Right, or the mouseup of the mouse's back or forward button. WebKitGTK never hands
// those back to the shell as unhandled: it takes every arrow key as handled even where
// nothing scrolls, and it gives mouse events back not at all. It hands the two buttons to
// pages without a number of their own (button 0, buttons 0 and which 0, where the primary
// button has which 1). Listening first, in the capture phase, and reading the verdict once
// the event's dispatch is over sees the decision of every listener of the page.
(function () {
  'use strict';
  const handler = window.webkit.messageHandlers.tolmiHistoryVerdict;
  function report(input, event) {
    setTimeout(() => handler.postMessage({ input, cancelled: event.defaultPrevented }), 0);
  }
  window.addEventListener('keydown', (event) => {
    if (!event.isTrusted || !event.altKey || event.ctrlKey || event.shiftKey) return;
    if (event.code === 'ArrowLeft' || event.code === 'ArrowRight') report('key', event);
  }, true);
  window.addEventListener('mouseup', (event) => {
    if (event.isTrusted && event.which === 0) report('button', event);
  }, true);
})();
