'use strict';
// The injected script sorts every document by its address: the local loader page gets nothing,
// the remote application and localhost get connectivity watching, any other host a back button.

const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {TestServer} = require('./server');
const h = require('./harness');

const LOGIN_PAGE =
    `<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8"><title>Sign in</title>
<style>
  body { margin: 0; font-family: sans-serif; background: #eef2ff; }
  header { position: fixed; top: 0; left: 0; right: 0; z-index: 1000; height: 56px;
           background: #4338ca; color: #fff; display: flex; align-items: center; padding-left: 16px; }
  main { margin: 120px auto; width: 320px; padding: 24px; background: #fff; border-radius: 8px; }
</style></head>
<body><header>Identity provider</header><main><h2>Sign in</h2><p>user@example.test</p></main></body></html>`;

let remote;
let site;
let browser;

before(async () => {
  remote = await TestServer.start();
  site = await TestServer.start();
  site.pages.set('/', h.pageFile('index.html'));
  site.pages.set('/login', LOGIN_PAGE);
  browser = await h.launch({
    'dervinta.test': remote,
    'app.dervinta.test': site,
    'signin.test': site,
    [h.LOCAL_HOST]: site,
  });
});

after(async () => {
  await browser?.close();
  await remote?.stop();
  await site?.stop();
});

async function freshPage(t, options) {
  remote.mode = 'answer';
  remote.requests.length = 0;
  site.requests.length = 0;
  const {context, page} = await h.newPage(browser, options);
  t.after(() => context.close());
  return page;
}

// What the script left in the document, and the probes of the page's own server.
function documentState(page) {
  return page.evaluate(() => {
    const buttons = [...document.querySelectorAll('body > button')];
    return {
      overlay: document.getElementById('__tolmi_offline__') !== null,
      backButtons: buttons.map((b) => b.textContent),
      retry: typeof window.__tolmiRetryNow,
      probes: window.__fetches.filter((f) => f.url === `${location.origin}/`).length,
    };
  });
}

const NOTHING = {
  overlay: false,
  backButtons: [],
  retry: 'undefined',
  probes: 0
};
const BACK_BUTTON = {
  overlay: false,
  backButtons: ['\u2190 TOLMI'],
  retry: 'undefined',
  probes: 0
};
// 63.999 s with the server answering: seven heartbeats, every 8 s, and no overlay.
const WATCHED = {
  overlay: false,
  backButtons: [],
  retry: 'function',
  probes: 7
};

test('each kind of document gets its own treatment', h.TIMEOUT, async (t) => {
  const cases = [
    {name: 'the loader page on the local host', url: `http://${h.LOCAL_HOST}/`, expect: NOTHING},
    {name: 'the remote host over https', url: 'https://dervinta.test/app/orders', expect: WATCHED},
    {name: 'the remote host over http', url: 'http://dervinta.test/app', expect: WATCHED},
    {
      name: 'localhost on any port',
      url: () => `http://localhost:${site.httpPort}/login`,
      expect: WATCHED
    },
    {
      name: 'the loopback address',
      url: () => `http://127.0.0.1:${site.httpPort}/login`,
      expect: BACK_BUTTON
    },
    {name: 'a sign-in provider', url: 'https://signin.test/login', expect: BACK_BUTTON},
    {
      name: 'a sub-domain of the remote host',
      url: 'https://app.dervinta.test/login',
      expect: BACK_BUTTON
    },
    // With "https" as the local scheme, the address prefix alone marks the local page.
    {
      name: 'local scheme prefix',
      url: 'https://signin.test/login',
      script: 'offline_overlay_https_local.js',
      expect: NOTHING
    },
    {
      name: 'another scheme than the local one',
      url: 'http://signin.test/login',
      script: 'offline_overlay_https_local.js',
      expect: BACK_BUTTON
    },
  ];
  for (const c of cases) {
    await t.test(c.name, h.TIMEOUT, async (t) => {
      const options = c.script ? {script: h.pageFile(c.script)} : undefined;
      const page = await freshPage(t, options);
      // A refused remote keeps the loader page on screen.
      if (c.expect === NOTHING) await remote.refuse();
      const url = typeof c.url === 'function' ? c.url() : c.url;
      await page.goto(url);
      for (let i = 0; i < 7; i++) await h.advance(page, 8000);
      await page.clock.runFor(7999);
      const state = await documentState(page);
      assert.deepEqual(state, c.expect);
      const origin = new URL(url);
      const server = origin.hostname === 'dervinta.test' ? remote : site;
      const heads = server.requestsWhere({method: 'HEAD', host: origin.host});
      if (c.expect === WATCHED) {
        // The probes reach the root of the server that served the page.
        await h.until(
            () => server.requestsWhere({method: 'HEAD', host: origin.host}).length === 7,
            'seven probes at the server');
        assert.ok(
            server.requestsWhere({method: 'HEAD', host: origin.host}).every((r) => r.path === '/'));
      } else {
        assert.equal(heads.length, 0);
      }
      await remote.accept();
    });
  }
});

test(
    'on a watched page the script leaves only window.__tolmiRetryNow behind', h.TIMEOUT,
    async (t) => {
      const url = 'https://dervinta.test/app';
      const globals = (page) => page.evaluate(() => Object.getOwnPropertyNames(window));
      const without = await freshPage(t, {script: null});
      await without.goto(url);
      const watched = await freshPage(t);
      await watched.goto(url);
      const before = new Set(await globals(without));
      assert.deepEqual(
          (await globals(watched)).filter((name) => !before.has(name)), ['__tolmiRetryNow']);
    });

test(
    'the back button floats at the top left above the page and goes back one page', h.TIMEOUT,
    async (t) => {
      const page = await freshPage(t);
      await page.goto('https://dervinta.test/app');
      await page.goto('https://signin.test/login');
      const button = page.getByRole('button', {name: '\u2190 TOLMI'});
      const box = await button.boundingBox();
      assert.deepEqual([box.x, box.y], [12, 12]);
      const style = await button.evaluate((b) => {
        const s = getComputedStyle(b);
        return {position: s.position, zIndex: s.zIndex, color: s.color};
      });
      assert.deepEqual(
          style, {position: 'fixed', zIndex: '2147483647', color: 'rgb(255, 255, 255)'});
      // Above the page's own fixed header, which has a z-index of its own.
      assert.equal(
          await page.evaluate(() => document.elementFromPoint(20, 20).textContent), '\u2190 TOLMI');
      await h.screenshot(page, 'back-button');
      const plain = await button.evaluate((b) => getComputedStyle(b).backgroundColor);
      await button.hover();
      assert.notEqual(await button.evaluate((b) => getComputedStyle(b).backgroundColor), plain);

      await button.click();
      await page.waitForURL('https://dervinta.test/app');
    });
