'use strict';
// The loader page: it probes the remote application, replaces itself with it on any answer,
// and shows the offline panel when the probe fails or times out.

const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {TestServer} = require('./server');
const h = require('./harness');

const LOADER_URL = `http://${h.LOCAL_HOST}/`;
const START_URL = 'https://signin.test/start';

let remote;
let site;
let browser;

before(async () => {
  remote = await TestServer.start();
  site = await TestServer.start();
  site.pages.set('/', h.pageFile('index.html'));
  browser = await h.launch({'dervinta.test': remote, [h.LOCAL_HOST]: site, 'signin.test': site});
});

after(async () => {
  await browser?.close();
  await remote?.stop();
  await site?.stop();
});

async function freshPage(t) {
  remote.mode = 'answer';
  remote.routes.clear();
  remote.requests.length = 0;
  await remote.accept();
  const {context, page} = await h.newPage(browser);
  t.after(() => context.close());
  return page;
}

// Which panel shows, and the probes the page has started.
function loaderState(page) {
  return page.evaluate(() => ({
                         loading: !document.getElementById('loading').classList.contains('hidden'),
                         offline: !document.getElementById('offline').classList.contains('hidden'),
                         probes: window.__fetches.map(
                             (f) => `${f.method} ${f.url} ${f.mode} ${f.cache} ${f.outcome}`),
                       }));
}

async function untilOffline(page) {
  await page.locator('#offline').waitFor({state: 'visible'});
  assert.equal(await page.locator('#loading').isVisible(), false);
}

// The loader probes the bare origin, exactly as its REMOTE_URL names it.
const probe = (outcome) => `HEAD ${h.REMOTE_ORIGIN} no-cors no-cache ${outcome}`;

test('any answer opens the remote application in place of the loader', h.TIMEOUT, async (t) => {
  const answers = [
    {name: '200', mode: 'answer'},
    {name: '503', mode: {status: 503}},
    {name: 'redirect', mode: 'answer', root: {redirect: '/home'}},
  ];
  for (const answer of answers) {
    await t.test(answer.name, h.TIMEOUT, async (t) => {
      const page = await freshPage(t);
      remote.mode = answer.mode;
      if (answer.root) {
        remote.routes.set('/', (req, res) => {
          res.writeHead(302, {Location: answer.root.redirect});
          res.end();
        });
      }
      await page.goto(START_URL);
      await page.goto(LOADER_URL, {waitUntil: 'commit'});
      await page.waitForURL((url) => url.hostname === h.REMOTE_HOST);
      assert.equal(page.url(), answer.root ? `${h.REMOTE_URL}home` : h.REMOTE_URL);
      const [first] = remote.requestsWhere({method: 'HEAD'});
      assert.equal(`${first.host} ${first.path}`, 'dervinta.test /');
      // The loader's history entry was replaced: going back skips it.
      await page.goBack();
      assert.equal(page.url(), START_URL);
      await page.goForward();
      assert.equal(new URL(page.url()).hostname, h.REMOTE_HOST);
    });
  }
});

test(
    'the loading panel shows while the probe is pending; a hanging server gives the offline panel after 8 s',
    h.TIMEOUT, async (t) => {
      const page = await freshPage(t);
      remote.mode = 'hang';
      await page.goto(LOADER_URL);
      await h.until(() => remote.requestsWhere({method: 'HEAD'}).length === 1, 'the probe');

      assert.equal(await page.title(), 'TOLMI Dervinta');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'lt');
      assert.equal(await page.locator('.logo').textContent(), 'TOLMI Dervinta');
      assert.equal(
          await page.locator('#loading .message').textContent(), 'Jungiamasi prie serverio\u2026');
      assert.deepEqual(
          await loaderState(page), {loading: true, offline: false, probes: [probe('pending')]});
      assert.equal(
          await page.locator('.spinner').evaluate((e) => getComputedStyle(e).animationDuration),
          '0.7s');
      await h.screenshot(page, 'loader-loading');

      await page.clock.runFor(7999);
      assert.deepEqual(
          await loaderState(page), {loading: true, offline: false, probes: [probe('pending')]});
      await page.clock.runFor(1);
      await untilOffline(page);
      assert.deepEqual((await loaderState(page)).probes, [probe('failed')]);
      assert.equal(page.url(), LOADER_URL);
    });

test(
    'a refused probe shows the offline panel; the retry button shows loading at once and probes again',
    h.TIMEOUT, async (t) => {
      const page = await freshPage(t);
      await remote.refuse();
      await page.goto(LOADER_URL);
      await untilOffline(page);
      assert.equal(
          await page.locator('#offline .message').innerText(),
          'Nepavyko prisijungti prie serverio.\nPatikrinkite interneto ry\u0161\u012F ir bandykite dar kart\u0105.');
      const button = page.locator('#offline button');
      assert.equal(await button.textContent(), 'Bandyti dar kart\u0105');
      await h.screenshot(page, 'loader-offline');

      // Retries are not guarded: each click starts a probe of its own.
      remote.mode = 'hang';
      await remote.accept();
      await button.click();
      assert.deepEqual(await loaderState(page), {
        loading: true,
        offline: false,
        probes: [probe('failed'), probe('pending')],
      });
      await page.clock.runFor(8000);
      await untilOffline(page);

      remote.releaseHanging();
      remote.mode = 'answer';
      await button.click();
      await page.waitForURL(h.REMOTE_URL);
    });

test('the online event probes again one second later', h.TIMEOUT, async (t) => {
  const page = await freshPage(t);
  await remote.refuse();
  await page.goto(LOADER_URL);
  await untilOffline(page);

  await h.setOnline(page, false);
  await remote.accept();
  await h.setOnline(page, true);
  await page.clock.runFor(999);
  assert.deepEqual(
      await loaderState(page), {loading: false, offline: true, probes: [probe('failed')]});
  await page.clock.runFor(1);
  await page.waitForURL(h.REMOTE_URL);
});
