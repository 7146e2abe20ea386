'use strict';
// A small local web server that plays the remote application (or any other site) for the
// browser tests. It listens on 127.0.0.1 over http and https (a throw-away self-signed
// certificate) and can answer, answer with a chosen status, redirect, hang, or refuse
// connections altogether. Every request is recorded.

const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const {execFileSync} = require('node:child_process');

let certificate;

// One self-signed certificate per test process, made with openssl into a temporary folder.
function testCertificate() {
  if (!certificate) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolmi-browser-cert-'));
    const key = path.join(dir, 'key.pem');
    const cert = path.join(dir, 'cert.pem');
    execFileSync(
        'openssl',
        [
          'req',
          '-x509',
          '-newkey',
          'ec',
          '-pkeyopt',
          'ec_paramgen_curve:prime256v1',
          '-nodes',
          '-keyout',
          key,
          '-out',
          cert,
          '-days',
          '2',
          '-subj',
          '/CN=dervinta.test',
        ],
        {stdio: 'pipe'});
    certificate = {key: fs.readFileSync(key), cert: fs.readFileSync(cert)};
    fs.rmSync(dir, {recursive: true, force: true});
  }
  return certificate;
}

const DEFAULT_PAGE = (title) =>
    `<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8"><title>${title}</title></head>` +
    `<body><h1>${title}</h1><p>A page of the test server.</p></body></html>`;

class TestServer {
  constructor() {
    // What the server does with each request: 'answer' (serve pages, 200 for HEAD),
    // { status: N } (every request gets that status), { redirect: URL } (302 to URL), or
    // 'hang' (accept the request and never answer).
    this.mode = 'answer';
    // Path -> HTML served in mode 'answer'; other paths get a small default page.
    this.pages = new Map();
    // Path -> handler(req, res) that takes the request over whatever the mode.
    this.routes = new Map();
    this.requests = [];
    this.hanging = [];
    this.sockets = new Set();
    this.listening = false;
    this.httpServer = http.createServer((req, res) => this.handle(req, res));
    this.httpsServer = https.createServer(testCertificate(), (req, res) => this.handle(req, res));
    for (const server of [this.httpServer, this.httpsServer]) {
      server.on('connection', (socket) => {
        this.sockets.add(socket);
        socket.on('close', () => this.sockets.delete(socket));
      });
      server.on('secureConnection', (socket) => {
        this.sockets.add(socket);
        socket.on('close', () => this.sockets.delete(socket));
      });
    }
  }

  static async start() {
    const server = new TestServer();
    server.httpPort = await listen(server.httpServer, 0);
    server.httpsPort = await listen(server.httpsServer, 0);
    server.listening = true;
    return server;
  }

  handle(req, res) {
    const url = new URL(req.url, 'http://placeholder');
    const record =
        {method: req.method, host: req.headers.host, path: url.pathname, headers: req.headers};
    this.requests.push(record);
    const route = this.routes.get(url.pathname);
    if (route) {
      route(req, res);
      return;
    }
    const mode = this.mode;
    if (mode === 'hang') {
      this.hanging.push(res);
      return;
    }
    if (mode.redirect) {
      res.writeHead(302, {Location: mode.redirect, 'Cache-Control': 'no-store'});
      res.end();
      return;
    }
    const status =
        mode.status || (this.pages.has(url.pathname) || url.pathname === '/' ? 200 : 404);
    const body = this.pages.get(url.pathname) || DEFAULT_PAGE(`${status} ${url.pathname}`);
    res.writeHead(
        status, {'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store'});
    res.end(req.method === 'HEAD' ? undefined : body);
  }

  // Requests matching all of the given fields (method, host, path).
  requestsWhere(filter) {
    return this.requests.filter((r) => Object.keys(filter).every((k) => r[k] === filter[k]));
  }

  // Ends the requests that were left hanging.
  releaseHanging() {
    for (const res of this.hanging.splice(0)) {
      res.destroy();
    }
  }

  // Stops listening and drops every open connection: new connections are refused.
  async refuse() {
    if (!this.listening) return;
    this.listening = false;
    const closed = [this.httpServer, this.httpsServer].map(
        (server) => new Promise((resolve) => server.close(resolve)));
    this.releaseHanging();
    for (const socket of this.sockets) socket.destroy();
    await Promise.all(closed);
  }

  // Listens again on the same ports after refuse().
  async accept() {
    if (this.listening) return;
    await listen(this.httpServer, this.httpPort);
    await listen(this.httpsServer, this.httpsPort);
    this.listening = true;
  }

  async stop() { await this.refuse(); }
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

// A port on 127.0.0.1 where nothing listens: connections to it are refused.
async function closedPort() {
  const server = http.createServer();
  const port = await listen(server, 0);
  await new Promise((resolve) => server.close(resolve));
  return port;
}

module.exports = {
  TestServer,
  closedPort
};
