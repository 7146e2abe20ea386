'use strict';
// Starts Debian's Chromium headless under Playwright, with made-up host names mapped onto the
// local test servers, and hands out fresh browser contexts with a fake clock.

const fs = require('node:fs');
const path = require('node:path');
const assert = require('node:assert/strict');

let chromium;
try {
  ({chromium} = require('playwright-core'));
} catch (e) {
  throw new Error(`playwright-core is not installed: run "npm ci" in ${__dirname} (${e.message})`);
}

const CHROMIUM = '/usr/bin/chromium';
const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The test copies of the loader page and the injected script, made by CMake from the real
// source files with the test values substituted.
const PAGES_DIR = process.env.TOLMI_BROWSER_PAGES;
const LOCAL_SCHEME = process.env.TOLMI_LOCAL_SCHEME || 'tolmi';
const LOCAL_HOST = process.env.TOLMI_LOCAL_HOST || 'tolmi.localhost';
// The remote application as the test copies name it.
const REMOTE_HOST = 'dervinta.test';
const REMOTE_ORIGIN = `https://${REMOTE_HOST}`;
// The address the browser shows once the loader has opened the remote application.
const REMOTE_URL = `${REMOTE_ORIGIN}/`;

function pageFile(name) {
  if (!PAGES_DIR) {
    throw new Error('TOLMI_BROWSER_PAGES is not set: run the browser tests through ctest');
  }
  const file = path.join(PAGES_DIR, name);
  if (!fs.existsSync(file)) throw new Error(`missing test page ${file}: configure the build first`);
  return fs.readFileSync(file, 'utf8');
}

// Per test: generous for a loaded two-core machine, and a hang still fails instead of stalling.
const TIMEOUT = {
  timeout: 90000
};

const CLOCK_START = Date.UTC(2026, 0, 5, 9, 0, 0);
const SCREENSHOTS_DIR = path.join(__dirname, 'screenshots');

// hosts: { 'name': server } maps http://name/ and https://name/ onto that server's ports;
// { 'name': port } maps both onto one port (a closed port refuses).
async function launch(hosts) {
  const rules = [];
  for (const [name, target] of Object.entries(hosts)) {
    const httpPort = typeof target === 'number' ? target : target.httpPort;
    const httpsPort = typeof target === 'number' ? target : target.httpsPort;
    rules.push(`MAP ${name}:80 127.0.0.1:${httpPort}`, `MAP ${name}:443 127.0.0.1:${httpsPort}`);
  }
  if (!fs.existsSync(CHROMIUM)) throw new Error(`Chromium not found at ${CHROMIUM}`);
  // launch() gives every browser a fresh temporary profile (user-data-dir) of its own.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [...FLAGS, `--host-resolver-rules=${rules.join(', ')}`],
    timeout: 60000,
  });
}

// Records every fetch of the page (address, options, outcome) in window.__fetches, so that a
// test can tell that no probe was started, and the online and offline events the page got in
// window.__network. Installed before the script under test, so its listeners run first.
function recordFetches() {
  const original = window.fetch;
  window.__fetches = [];
  window.__network = [];
  for (const type of ['online', 'offline']) {
    window.addEventListener(type, () => window.__network.push(type));
  }
  window.fetch = function(input, init) {
    const entry = {
      url: String(input),
      method: (init && init.method) || 'GET',
      mode: init && init.mode,
      cache: init && init.cache,
      redirect: init && init.redirect,
      outcome: 'pending',
    };
    window.__fetches.push(entry);
    return original.call(this, input, init)
        .then(
            (response) => {
              entry.outcome = 'answered';
              return response;
            },
            (error) => {
              entry.outcome = 'failed';
              throw error;
            });
  };
}

// A fresh context whose pages run with a fake clock, the fetch recorder and, unless
// script is null, the injected script (the way the shell adds it to every document).
async function newPage(browser, {script = pageFile('offline_overlay.js')} = {}) {
  const context =
      await browser.newContext({ignoreHTTPSErrors: true, viewport: {width: 800, height: 600}});
  // The page's clock stands still: only runFor() moves it, so every timer fires on cue.
  await context.clock.install({time: CLOCK_START});
  await context.clock.pauseAt(CLOCK_START + 1000);
  await context.addInitScript(recordFetches);
  if (script) await context.addInitScript({content: script});
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  return {context, page};
}

// Polls until check() is truthy (real time; for events outside the page's clock).
async function until(check, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// Switches the context's network off or on and waits until the page has had the event.
async function setOnline(page, online) {
  const type = online ? 'online' : 'offline';
  const seen = await page.evaluate(() => window.__network.length);
  await page.context().setOffline(!online);
  await page.waitForFunction(
      ([seen, type]) =>
          window.__network.length > seen && window.__network[window.__network.length - 1] === type,
      [seen, type], {polling: 25});
}

// Waits (in real time) until no fetch of the page is pending.
async function settled(page) {
  await page.waitForFunction(
      () => window.__fetches.every((f) => f.outcome !== 'pending'), null, {polling: 25});
}

// Moves the page's clock on by ms, then lets the probes that it started come back.
async function advance(page, ms) {
  await page.clock.runFor(ms);
  await settled(page);
}

async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOTS_DIR, {recursive: true});
  await page.screenshot({path: path.join(SCREENSHOTS_DIR, `${name}.png`)});
}

module.exports = {
  TIMEOUT,
  launch,
  newPage,
  until,
  settled,
  advance,
  setOnline,
  screenshot,
  pageFile,
  LOCAL_SCHEME,
  LOCAL_HOST,
  REMOTE_HOST,
  REMOTE_ORIGIN,
  REMOTE_URL,
};
