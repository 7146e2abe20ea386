// The test page of the application tests: served as the remote application (and as a foreign
// site), it takes its steps from the test's control server, runs them with the program's
// page-side API and posts every outcome back. It never acts on its own beyond saying hello.
'use strict';
(() => {
  const CONTROL = '@CONTROL_ORIGIN@';
  const doc = Math.random().toString(36).slice(2) + Date.now().toString(36);
  document.getElementById('where').textContent = location.href;

  const post = (report) =>
    fetch(CONTROL + '/report', {
      method: 'POST',
      headers: {'Content-Type': 'text/plain'},
      body: JSON.stringify(Object.assign({doc}, report)),
    });

  // The program's page-side API, found once per call so a step reports its absence plainly.
  const api = () => {
    const bridge = window.__TOLMI__;
    if (!bridge || typeof bridge.invoke !== 'function') throw new Error('no page bridge');
    return bridge;
  };

  const errorText = (e) => {
    if (typeof e === 'string') return e;
    if (e instanceof Error) return e.message;
    return JSON.stringify(e);
  };

  const overlay = () => {
    const el = document.getElementById('__tolmi_offline__');
    const msg = document.getElementById('__tolmi_offline_msg__');
    return {
      present: el !== null,
      shown: el !== null && getComputedStyle(el).display !== 'none',
      message: msg === null ? null : msg.innerHTML,
    };
  };

  const backButton = () =>
    [...document.querySelectorAll('button')].find((b) => b.textContent === '\u2190 TOLMI');

  // Steps that leave the document answer true and act once that answer has been posted:
  // acting earlier could cancel the answer's request.
  const AFTER = Symbol('after');
  const later = (fn) => ({[AFTER]: fn});

  const steps = {
    invoke: ({cmd, args}) => api().invoke(cmd, args),
    listen: async ({event}) => {
      await api().listen(event, (e) => {
        post({kind: 'event', event, payload: e && 'payload' in e ? e.payload : e});
      });
      return true;
    },
    overlay,
    backButton: () => {
      const b = backButton();
      if (!b) return null;
      const r = b.getBoundingClientRect();
      return {text: b.textContent, left: Math.round(r.left), top: Math.round(r.top),
              zIndex: getComputedStyle(b).zIndex};
    },
    clickBackButton: () => later(() => backButton().click()),
    navigate: ({url}) => later(() => { location.href = url; }),
    // Resolves once the document has been painted (for screenshots).
    painted: () =>
      new Promise((resolve) =>
        requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => resolve(true), 200)))),
    info: () => ({url: location.href, history: history.length, width: innerWidth,
                  height: innerHeight, retryNow: typeof window.__tolmiRetryNow}),
  };

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function loop() {
    for (;;) {
      let step = null;
      try {
        const r = await fetch(CONTROL + '/next?doc=' + doc, {cache: 'no-store'});
        if (r.status === 200) step = await r.json();
      } catch (e) {
        // The control server never stops; a failed poll is retried.
      }
      if (step === null) {
        await sleep(50);
        continue;
      }
      let report;
      let after = null;
      try {
        let value = await steps[step.name](step.args || {});
        if (value !== null && typeof value === 'object' && AFTER in value) {
          after = value[AFTER];
          value = true;
        }
        report = {kind: 'result', id: step.id, ok: JSON.stringify(value === undefined ? null : value)};
      } catch (e) {
        report = {kind: 'result', id: step.id, error: errorText(e)};
      }
      for (let i = 0; i < 20; ++i) {
        try {
          await post(report);
          break;
        } catch (e) {
          await sleep(100);
        }
      }
      if (after !== null) after();
    }
  }

  // Says hello on load, and again when the page comes back from the back-forward cache.
  const hello = async () => {
    const report = {kind: 'hello', url: location.href, history: history.length, width: innerWidth,
                    height: innerHeight};
    for (let i = 0; i < 20; ++i) {
      try {
        await post(report);
        return;
      } catch (e) {
        await sleep(100);
      }
    }
  };
  window.addEventListener('pageshow', (e) => {
    if (e.persisted) hello();
  });
  hello().finally(loop);
})();
