'use strict';
// Connectivity watching on the remote application's pages: the heartbeat, the browser's
// offline, online and visibilitychange events, the overlay and the reload when the server is back.

const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {TestServer, closedPort} = require('./server');
const h = require('./harness');

const APP_URL = 'https://dervinta.test/app';
const APP_PAGE = `<!DOCTYPE html><html lang="lt"><head><meta charset="UTF-8"><title>Kasa</title>
<style>body { margin: 0; font-family: sans-serif; } nav { position: fixed; inset: 0 0 auto 0;
z-index: 999999; height: 48px; background: #166534; color: #fff; padding: 12px; }</style></head>
<body><nav>Kasa</nav><main style="padding: 80px 24px"><h1>Pardavimai</h1></main></body></html>`;
// A page whose parsing waits on a script that the test releases, so that the injected script
// meets events before the body exists.
const EARLY_PAGE = `<!DOCTYPE html><html><head><script src="/held.js"></script></head>
<body><p>Parsed</p></body></html>`;

const SERVER_MESSAGE =
    'Serveris laikinai nepasiekiamas.<br>Bandoma prisijungti i\u0161 naujo\u2026';
const CONNECTION_MESSAGE =
    'Interneto ry\u0161ys nutr\u016Bko.<br>Laukiama ry\u0161io atnaujinimo\u2026';

let remote;
let browser;

before(async () => {
  remote = await TestServer.start();
  remote.pages.set('/app', APP_PAGE);
  remote.pages.set('/early', EARLY_PAGE);
  browser = await h.launch({'dervinta.test': remote, 'refused.test': await closedPort()});
});

after(async () => {
  await browser?.close();
  await remote?.stop();
});

// How the server answers the probe of its root.
const ROOT_ANSWERS = {
  200: (req, res) => res.writeHead(200).end(),
  500: (req, res) => res.writeHead(500).end(),
  // Not followed by the probe: its target would refuse the connection.
  redirect: (req, res) => res.writeHead(302, {Location: 'http://refused.test/'}).end(),
  hang: (req, res) => remote.hanging.push(res),
};

async function freshPage(t) {
  remote.requests.length = 0;
  remote.routes.clear();
  remote.routes.set('/', ROOT_ANSWERS[200]);
  await remote.accept();
  const {context, page} = await h.newPage(browser);
  t.after(async () => {
    remote.releaseHanging();
    await context.close();
  });
  return page;
}

async function openApp(t) {
  const page = await freshPage(t);
  await page.goto(APP_URL);
  return page;
}

function answerRoot(kind) { remote.routes.set('/', ROOT_ANSWERS[kind]); }

function overlayState(page) {
  return page.evaluate(() => {
    const overlay = document.getElementById('__tolmi_offline__');
    const message = document.getElementById('__tolmi_offline_msg__');
    return {
      shown: overlay !== null && overlay.style.display !== 'none',
      message: message && message.innerHTML,
      probes: window.__fetches.length,
    };
  });
}

const pageLoads = () => remote.requestsWhere({method: 'GET', path: '/app'}).length;

test('a failed heartbeat shows the overlay with the server message', h.TIMEOUT, async (t) => {
  const failures = [
    // The first heartbeat comes 8 s after the page started; a hanging probe is given up 5 s later.
    {name: 'refused', at: 8000, pendingBefore: 0, fail: () => remote.refuse()},
    {name: 'no answer within 5 s', at: 13000, pendingBefore: 1, fail: () => answerRoot('hang')},
  ];
  for (const failure of failures) {
    await t.test(failure.name, h.TIMEOUT, async (t) => {
      const page = await openApp(t);
      await failure.fail();
      await page.clock.runFor(failure.at - 1);
      assert.deepEqual(
          await overlayState(page), {shown: false, message: null, probes: failure.pendingBefore});
      await h.advance(page, 1);
      assert.deepEqual(await overlayState(page), {shown: true, message: SERVER_MESSAGE, probes: 1});

      // The overlay covers the whole viewport above the page's own fixed bar.
      const overlay = page.locator('#__tolmi_offline__');
      assert.deepEqual(await overlay.boundingBox(), {x: 0, y: 0, width: 800, height: 600});
      assert.equal(await overlay.evaluate((o) => getComputedStyle(o).zIndex), '2147483647');
      assert.equal(
          await page.evaluate(
              () => document.elementFromPoint(10, 10).closest('#__tolmi_offline__') !== null),
          true);
      assert.equal(
          await overlay.innerText(),
          'TOLMI Dervinta\n\nServeris laikinai nepasiekiamas.\nBandoma prisijungti i\u0161 naujo\u2026\n\nBandyti dar kart\u0105');
      if (failure.name === 'refused') await h.screenshot(page, 'overlay-server');

      // An offline event while it shows replaces the message.
      await h.setOnline(page, false);
      assert.deepEqual(
          await overlayState(page), {shown: true, message: CONNECTION_MESSAGE, probes: 1});
    });
  }
});

test(
    'an offline event shows the connection message at once, kept through failed probes; back online, an answered probe reloads',
    h.TIMEOUT, async (t) => {
      const page = await openApp(t);
      await h.setOnline(page, false);
      assert.deepEqual(
          await overlayState(page), {shown: true, message: CONNECTION_MESSAGE, probes: 0});
      await h.screenshot(page, 'overlay-connection');

      await h.advance(page, 8000);
      assert.deepEqual(
          await overlayState(page), {shown: true, message: CONNECTION_MESSAGE, probes: 1});
      await remote.refuse();
      await h.setOnline(page, true);
      await h.advance(page, 1000);
      assert.deepEqual(
          await overlayState(page), {shown: true, message: CONNECTION_MESSAGE, probes: 2});

      // The online event alone does not lift the overlay; the answered probe does, by reloading.
      await remote.accept();
      await h.setOnline(page, false);
      await h.setOnline(page, true);
      await page.clock.runFor(999);
      assert.equal((await overlayState(page)).probes, 2);
      const reloaded = page.waitForEvent('load');
      await page.clock.runFor(1);
      await reloaded;
      assert.equal(pageLoads(), 2);
      assert.deepEqual(await overlayState(page), {shown: false, message: null, probes: 0});
    });

test(
    'any answer counts as reachable: nothing while hidden, hide and reload while shown', h.TIMEOUT,
    async (t) => {
      for (const kind of ['200', '500', 'redirect']) {
        await t.test(kind, h.TIMEOUT, async (t) => {
          const page = await openApp(t);
          answerRoot(kind);
          await page.evaluate(() => {
            window.__sameDocument = true;
          });
          await h.advance(page, 8000);
          await h.advance(page, 8000);
          assert.deepEqual(await overlayState(page), {shown: false, message: null, probes: 2});
          assert.equal(await page.evaluate(() => window.__sameDocument), true);
          assert.equal(pageLoads(), 1);

          await h.setOnline(page, false);
          assert.equal((await overlayState(page)).shown, true);
          await h.setOnline(page, true);
          const reloaded = page.waitForEvent('load');
          await page.clock.runFor(1000);
          await reloaded;
          assert.equal(pageLoads(), 2);
          assert.equal(await page.evaluate(() => window.__sameDocument), undefined);
          assert.deepEqual(
              remote.requestsWhere({method: 'HEAD'})
                  .map((r) => `${r.path} ${r.headers['cache-control']}`),
              ['/ no-cache', '/ no-cache', '/ no-cache']);
        });
      }
    });

test(
    'one probe at a time: retries while a probe is in flight are dropped', h.TIMEOUT, async (t) => {
      const page = await openApp(t);
      answerRoot('hang');
      await page.clock.runFor(8000);
      await h.until(() => remote.hanging.length === 1, 'the first probe at the server');
      await page.evaluate(() => {
        window.__tolmiRetryNow();
        window.__tolmiRetryNow();
        document.dispatchEvent(new Event('visibilitychange'));
      });
      assert.equal((await overlayState(page)).probes, 1);
      await h.advance(page, 5000);
      assert.deepEqual(await overlayState(page), {shown: true, message: SERVER_MESSAGE, probes: 1});

      const retry = page.getByRole('button', {name: 'Bandyti dar kart\u0105'});
      await retry.click();
      await retry.click();
      assert.equal((await overlayState(page)).probes, 2);
      // The clock moves at once: give up the probe only once the server has it.
      await h.until(() => remote.hanging.length === 2, 'the second probe at the server');
      await h.advance(page, 5000);
      assert.deepEqual(await overlayState(page), {shown: true, message: SERVER_MESSAGE, probes: 2});
      assert.equal(remote.requestsWhere({method: 'HEAD'}).length, 2);

      // The server is back: the button's probe is answered, the overlay goes and the page reloads.
      answerRoot(200);
      const reloaded = page.waitForEvent('load');
      await retry.click();
      await reloaded;
      assert.equal(pageLoads(), 2);
      assert.deepEqual(await overlayState(page), {shown: false, message: null, probes: 0});
    });

test('the page becoming visible probes at once; becoming hidden does not', h.TIMEOUT, async (t) => {
  const page = await openApp(t);
  answerRoot('hang');
  const probesAfter = (state) => page.evaluate((state) => {
    Object.defineProperty(document, 'visibilityState', {configurable: true, get: () => state});
    document.dispatchEvent(new Event('visibilitychange'));
    delete document.visibilityState;
    return window.__fetches.length;
  }, state);
  assert.equal(await probesAfter('hidden'), 0);
  assert.equal(await probesAfter('visible'), 1);
  await h.advance(page, 5000);
  assert.equal((await overlayState(page)).shown, true);
});

test(
    'offline events before the body exists leave the overlay hidden; the next one shows it',
    h.TIMEOUT, async (t) => {
      const page = await freshPage(t);
      let release;
      remote.routes.set('/held.js', (req, res) => {
        release = () =>
            res.writeHead(200, {'Content-Type': 'text/javascript'}).end('window.__held = 1;');
      });
      await page.context().addInitScript(() => {
        window.__bodyAtOffline = [];
        addEventListener('offline', () => window.__bodyAtOffline.push(document.body !== null));
      });
      await page.goto('https://dervinta.test/early', {waitUntil: 'commit'});
      await h.until(() => release, 'the held script request');

      for (const online of [false, true, false, true]) await h.setOnline(page, online);
      assert.deepEqual(await page.evaluate(() => window.__bodyAtOffline), [false, false]);
      release();
      await page.waitForLoadState('load');

      const overlays = await page.evaluate(
          () => [...document.querySelectorAll('[id="__tolmi_offline__"]')].map(
              (o) => o.style.display));
      assert.deepEqual(overlays, ['none']);
      assert.deepEqual(
          await overlayState(page), {shown: false, message: SERVER_MESSAGE, probes: 0});
      await h.setOnline(page, false);
      assert.deepEqual(
          await overlayState(page), {shown: true, message: CONNECTION_MESSAGE, probes: 0});
    });
