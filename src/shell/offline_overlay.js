// Runs at the start of every document in the main window's top frame, before the page's own
// scripts. The local loader page is left alone; the remote application and pages on localhost
// get connectivity watching with a full-page offline overlay; any other host (a sign-in
// provider, say) gets a floating back button. Only window.__tolmiRetryNow is left behind.
(function() {
'use strict';

const APP_HOSTS = ['@TOLMI_REMOTE_HOSTNAME@', 'localhost'];
const LOCAL_SCHEME = '@TOLMI_LOCAL_SCHEME@';
const LOCAL_HOST = '@TOLMI_LOCAL_HOST@';
const OVERLAY_ID = '__tolmi_offline__';
const MSG_ID = '__tolmi_offline_msg__';
const PROBE_TIMEOUT_MS = 5000;
const HEARTBEAT_MS = 8000;
const ONLINE_DELAY_MS = 1000;
const TOP_LAYER = '2147483647';

const FONT = 'system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif';
const HEADING = 'TOLMI Dervinta';
const SERVER_MESSAGE =
    'Serveris laikinai nepasiekiamas.<br>Bandoma prisijungti i\u0161 naujo\u2026';
const CONNECTION_MESSAGE =
    'Interneto ry\u0161ys nutr\u016Bko.<br>Laukiama ry\u0161io atnaujinimo\u2026';
const RETRY_LABEL = 'Bandyti dar kart\u0105';
const BACK_LABEL = '\u2190 TOLMI';

const host = location.hostname;
const address = location.href;

if (address.startsWith(LOCAL_SCHEME + '://') || host === LOCAL_HOST) {
  return;
}

// Appends to the body now, or once the document has been parsed when the script runs
// before the body exists.
function appendToBody(element, stillWanted) {
  if (document.body) {
    document.body.appendChild(element);
    return;
  }
  document.addEventListener('DOMContentLoaded', () => {
    if (document.body && stillWanted()) {
      document.body.appendChild(element);
    }
  });
}

function addBackButton() {
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = BACK_LABEL;
  button.style.cssText = 'position:fixed;top:12px;left:12px;z-index:' + TOP_LAYER + ';margin:0;' +
      'padding:6px 14px;border:none;border-radius:999px;background:rgba(15,23,42,0.72);' +
      'color:#fff;font:600 13px/1.4 ' + FONT + ';letter-spacing:0.02em;cursor:pointer;' +
      'box-shadow:0 2px 8px rgba(15,23,42,0.25);';
  button.addEventListener('mouseenter', () => {
    button.style.background = 'rgba(15,23,42,0.9)';
  });
  button.addEventListener('mouseleave', () => {
    button.style.background = 'rgba(15,23,42,0.72)';
  });
  button.addEventListener('click', () => history.back());
  appendToBody(button, () => true);
}

if (APP_HOSTS.indexOf(host) === -1) {
  addBackButton();
  return;
}

let overlayVisible = false;
let checking = false;

function createOverlay() {
  const overlay = document.createElement('div');
  overlay.id = OVERLAY_ID;
  overlay.style.cssText = 'display:none;position:fixed;inset:0;z-index:' + TOP_LAYER +
      ';margin:0;padding:24px;' +
      'align-items:center;justify-content:center;background:#f8fafc;color:#0f172a;' +
      'font-family:' + FONT + ';text-align:center;-webkit-user-select:none;user-select:none;';

  const column = document.createElement('div');
  column.style.cssText = 'width:100%;max-width:380px;';

  const heading = document.createElement('div');
  heading.textContent = HEADING;
  heading.style.cssText =
      'margin:0 0 24px;font-size:28px;font-weight:700;letter-spacing:-0.02em;color:#0f172a;';

  const svgNs = 'http://www.w3.org/2000/svg';
  const icon = document.createElementNS(svgNs, 'svg');
  icon.setAttribute('viewBox', '0 0 24 24');
  icon.setAttribute('width', '48');
  icon.setAttribute('height', '48');
  icon.setAttribute('fill', 'none');
  icon.setAttribute('stroke', '#94a3b8');
  icon.setAttribute('stroke-width', '2');
  icon.setAttribute('stroke-linecap', 'round');
  icon.setAttribute('stroke-linejoin', 'round');
  icon.setAttribute('aria-hidden', 'true');
  icon.style.cssText = 'display:block;margin:0 auto 16px;';
  const shapes = [
    ['path', {d: 'M2 8.8a15 15 0 0 1 20 0'}],
    ['path', {d: 'M5.5 12.4a10 10 0 0 1 13 0'}],
    ['path', {d: 'M9 15.9a5 5 0 0 1 6 0'}],
    ['line', {x1: '12', y1: '19.5', x2: '12.01', y2: '19.5'}],
    ['line', {x1: '3', y1: '3', x2: '21', y2: '21'}],
  ];
  for (const [name, attributes] of shapes) {
    const shape = document.createElementNS(svgNs, name);
    for (const key of Object.keys(attributes)) {
      shape.setAttribute(key, attributes[key]);
    }
    icon.appendChild(shape);
  }

  const message = document.createElement('p');
  message.id = MSG_ID;
  message.innerHTML = SERVER_MESSAGE;
  message.style.cssText = 'margin:0;color:#64748b;font-size:15px;line-height:1.5;';

  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = RETRY_LABEL;
  const buttonStyle =
      'margin:24px 0 0;padding:10px 24px;border:none;border-radius:8px;color:#fff;' +
      'font:500 15px/1.4 ' + FONT + ';cursor:pointer;background:';
  button.style.cssText = buttonStyle + '#0f172a;';
  button.addEventListener('mouseenter', () => {
    button.style.background = '#1e293b';
  });
  button.addEventListener('mouseleave', () => {
    button.style.background = '#0f172a';
  });
  button.addEventListener('click', () => window.__tolmiRetryNow());

  column.append(heading, icon, message, button);
  overlay.appendChild(column);
  return overlay;
}

function ensureOverlay() {
  if (document.getElementById(OVERLAY_ID)) {
    return;
  }
  // Several calls can come before the body exists; only one overlay may be appended.
  appendToBody(createOverlay(), () => !document.getElementById(OVERLAY_ID));
}

function showOverlay(message) {
  ensureOverlay();
  const overlay = document.getElementById(OVERLAY_ID);
  if (!overlay) {
    return;
  }
  overlay.style.display = 'flex';
  overlayVisible = true;
  const paragraph = document.getElementById(MSG_ID);
  if (message && paragraph) {
    paragraph.innerHTML = message;
  }
}

function hideOverlay() {
  const overlay = document.getElementById(OVERLAY_ID);
  if (overlay) {
    overlay.style.display = 'none';
  }
  overlayVisible = false;
}

// At most one probe in flight: a retry or tick during a probe is dropped. Any answer,
// whatever its status (a redirect that is not followed included), means reachable.
function checkConnectivity() {
  if (checking) {
    return;
  }
  checking = true;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), PROBE_TIMEOUT_MS);
  fetch(location.origin + '/', {
    method: 'HEAD',
    cache: 'no-store',
    redirect: 'manual',
    signal: controller.signal,
  })
      .then(
          () => {
            clearTimeout(timer);
            if (overlayVisible) {
              hideOverlay();
              location.reload();
            }
          },
          () => {
            clearTimeout(timer);
            if (!overlayVisible) {
              showOverlay(SERVER_MESSAGE);
            }
          },
          )
      .finally(() => {
        checking = false;
      });
}

window.__tolmiRetryNow = function() {
  checkConnectivity();
};

setInterval(checkConnectivity, HEARTBEAT_MS);

window.addEventListener('offline', () => showOverlay(CONNECTION_MESSAGE));
window.addEventListener('online', () => setTimeout(checkConnectivity, ONLINE_DELAY_MS));
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') {
    checkConnectivity();
  }
});
})();
