// The real window: the "vemto" scheme's responses as the engine receives them, the gate's
// sender check, a reply's way to `__zrReply`, and a page that tries to leave.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, test } from 'node:test';
import * as h from './harness.mjs';

after(() => h.stopAll());
afterEach(() => h.stopAll());

const CSP = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; " +
  "connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

function reports(app) {
  return [...app.output.matchAll(/trace: queued request (\{"id":900,"cmd":"probe"[^\n]*)\n/g)].map((m) => JSON.parse(m[1]));
}
async function waitReport(app, what) {
  await h.waitOutput(app, new RegExp(`"cmd":"probe","what":"${what}"`));
  return reports(app).find((r) => r.what === what).data;
}

test('the engine receives the page at its one address and 404 at every other', async () => {
  const cases = [
    ['vemto://localhost/index.html', 200],
    ['vemto://localhost/index.html?x=1', 404],
    ['vemto://localhost/index.html#top', 404],
    ['vemto://localhost/', 404],
  ];
  const check = async ([url, status], i) => {
    const home = h.tempHome(`status-${i}`);
    const app = h.startApp([], { ...home.env, VEMTO_TEST_START_URL: url });
    const m = await h.waitOutput(app, /trace: response (\S+) (\d+)\n/, 60000);
    assert.equal(m[1], url);
    assert.equal(Number(m[2]), status, url);
    await h.stop(app);
    home.remove();
  };
  // Two windows at a time: the suite shares the machine.
  for (let i = 0; i < cases.length; i += 2) {
    await Promise.all(cases.slice(i, i + 2).map((c, k) => check(c, i + k)));
  }
});

test('the page: its document, its policy, a reply that reaches __zrReply unchanged, and no way out', async () => {
  const home = h.tempHome('probe');
  const server = await h.servePage('<p>you should not be here</p>');
  let visits = 0;
  server.onRequest = () => { visits++; };
  const probe = readFileSync(path.join(h.FIXTURES, 'probe.html'), 'utf8')
    .replace("'use strict';", `'use strict'; window.__probeAway = ${JSON.stringify(server.url)};`);
  const page = path.join(home.root, 'probe.html');
  writeFileSync(page, probe);
  const app = h.startApp([], { ...home.env, VEMTO_TEST_PAGE: page });

  const doc = await waitReport(app, 'document');
  assert.deepEqual(doc, { contentType: 'text/html', charset: 'UTF-8', secure: true });

  const csp = await waitReport(app, 'csp');
  assert.equal(csp.policy, CSP);
  assert.equal(csp.directive, 'connect-src');

  const reply = await waitReport(app, 'reply');
  assert.equal(reply.type, 'string');
  const parsed = JSON.parse(reply.text);
  const cmd = 'a"b\\c\nd\u2028e\u00e9\u{1F600}';
  assert.equal(parsed.id, 1);
  assert.equal(parsed.ok, false);
  assert.ok(parsed.error.startsWith(`bad request: unknown variant \`${cmd}\`, expected one of \`status\``), parsed.error);
  // The exact text the worker wrote is what the page received.
  assert.equal(reply.text, JSON.stringify({ error: parsed.error, id: 1, ok: false }));

  assert.deepEqual(await waitReport(app, 'open'), { result: 'null' });
  await h.waitOutput(app, new RegExp(`trace: navigation refused ${server.url.replace(/[.?]/g, '\\$&')}`));
  assert.equal(visits, 0);
  server.close();
  home.remove();
});

test('a foreign document is refused and logged, and nothing of it is queued', async () => {
  const home = h.tempHome('foreign');
  const server = await h.servePage(
    '<script>window.ipc.postMessage(\'{"id":1,"cmd":"status"}\');window.ipc.postMessage(\'{"cmd":"uiReady"}\')</script>');
  try {
    const app = h.startApp([], { ...home.env, VEMTO_TEST_START_URL: server.url });
    await h.waitOutput(app, /trace: rejected \{"cmd":"uiReady"\}/);
    assert.doesNotMatch(app.output, /trace: queued|trace: ui ready/);
    const logPath = path.join(home.env.XDG_DATA_HOME, 'Vemto', 'diagnostics', 'webview-startup.log');
    const finished = new RegExp(`^\\d+ main page finished: ${server.url.replace(/[.?]/g, '\\$&')}$`, 'm');
    // The scripts run before the engine reports the load finished: wait for that line.
    let log = readFileSync(logPath, 'utf8');
    for (const end = Date.now() + 30000; !finished.test(log) && Date.now() < end;) {
      await new Promise((r) => setTimeout(r, 100));
      log = readFileSync(logPath, 'utf8');
    }
    assert.equal(log.match(/^\d+ rejected IPC from a non-local document$/gm).length, 2);
    assert.match(log, finished);
  } finally {
    server.close();
    home.remove();
  }
});
