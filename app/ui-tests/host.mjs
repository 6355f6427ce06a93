// A test host for the embedded page in headless Chromium: serves the page's exact bytes with the
// app's headers on loopback, plays the app's side of `window.ipc.postMessage` (in) and
// `window.__zrReply` (out), and records policy violations and every request the page makes.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(here, '../../testing/browser/package.json'));
const { chromium } = require('playwright-core');

export const PAGE_BYTES = readFileSync(path.join(here, '../ui/index.html'));
// The origin the host puts into the page, as the app does with its own as it serves the page.
export const TEST_ORIGIN = 'https://vemto.example';
const SERVED_BYTES = Buffer.from(PAGE_BYTES.toString('utf8')
  .replace('content="VEMTO_SERVICE_ORIGIN"', `content="${TEST_ORIGIN}"`), 'utf8');
export const CSP = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; " +
  "connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

export async function startServer() {
  const server = http.createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/index.html') {
      res.writeHead(200, {
        'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store',
        'x-content-type-options': 'nosniff', 'content-security-policy': CSP,
      });
      res.end(SERVED_BYTES);
    } else {
      res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8', 'cache-control': 'no-store' });
      res.end('not found');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/index.html`, close: () => server.close() };
}

export async function launch() {
  return chromium.launch({ executablePath: process.env.ZR_CHROMIUM || '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}

// Opens the page with a host that records each posted text; `answer(request)` may return a
// reply object (sent at once, with the request's id) or nothing (no reply). `clock`: true for a
// fake clock, 'paused' for one that moves only by runFor.
export async function openPage(browser, url, { answer = () => undefined, clock = false, permissions = null } = {}) {
  const page = permissions ? await (await browser.newContext({ permissions })).newPage() : await browser.newPage();
  const host = { posted: [], requests: [], errors: [], page };
  page.on('request', (r) => host.requests.push(r.url()));
  page.on('pageerror', (e) => host.errors.push(e.message));
  await page.exposeBinding('__hostPost', async (_src, text) => {
    host.posted.push(text);
    let msg;
    try { msg = JSON.parse(text); } catch { return; }
    const reply = answer(msg);
    if (reply !== undefined) await host.reply({ id: msg.id, ...reply });
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
    Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: (t) => window.__hostPost(String(t)) }) });
  });
  host.reply = (obj) => host.replyText(JSON.stringify(obj));
  host.replyText = (text) => page.evaluate((t) => window.__zrReply && window.__zrReply(t), text);
  host.sent = () => host.posted.map((t) => { try { return JSON.parse(t); } catch { return t; } });
  host.commands = (cmd) => host.sent().filter((m) => m.cmd === cmd);
  if (clock) await page.clock.install();
  // A paused clock moves only when the test says so: no timer fires on its own on a slow machine.
  if (clock === 'paused') await page.clock.pauseAt(Date.now() + 1000);
  await page.goto(url);
  return host;
}

export const text = (page, id) => page.locator(`#${id}`).textContent();
export const hidden = (page, id) => page.locator(`#${id}`).evaluate((e) => e.hidden);

// Resolves once cond() holds in Node; polls the page's event loop meanwhile.
export async function until(cond, page, what, ms = 10000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await page.waitForTimeout(20);
  }
}
