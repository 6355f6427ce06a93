// Headless Chromium joins an enrolled agent's session through the stand-in service, answers the
// agent's offer, receives the hello on the "control" channel and shows the host's chat, the
// capture state and the health reports.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

let root, browser, url, device, agent;

before(async () => {
  h.requireBinaries();
  let env;
  ({ root, env } = h.tempRoot('hello'));
  ({ url } = await h.startService(env));
  device = await h.enrollAgent(url, env);
  agent = await h.runAgent(env);
  browser = await h.launchBrowser();
});

after(async () => {
  await h.stopAll();
  h.removeRoot(root);
});

test('the page answers the offer, connects and receives the hello', async () => {
  const page = await h.openPage(browser, `${url}/viewer.html?device=${encodeURIComponent(device)}`);
  const hello = await h.waitInPage(page, () => window.viewerStats.hello, null, 30000, 'hello');
  const stats = await page.evaluate(() => window.viewerStats);

  assert.equal(stats.answers, 1);
  assert.equal(stats.state, 'connected');
  assert.deepEqual([...stats.channels].sort(), ['control', 'files', 'input', 'video']);
  assert.equal(hello.t, 'hello');
  assert.equal(hello.os, 'windows');
  assert.equal(hello.protocol, 4);
  assert.deepEqual(hello.capabilities, {
    audio: false, clipboard: true, control: true, files: true,
    power: true, printing: true, terminal: true, view: true,
  });
  assert.equal(hello.features.rtpH264, true);
  assert.equal(hello.monitor, 0);
  assert.ok(Array.isArray(hello.monitors) && hello.monitors.length >= 1, JSON.stringify(hello.monitors));
  assert.deepEqual(stats.errors, []);
});

test('the page shows host chat, capture state and health', async () => {
  const page = await h.openPage(browser, `${url}/viewer.html?device=${encodeURIComponent(device)}`);
  await h.waitInPage(page, () => window.viewerStats.hello, null, 30000, 'hello');
  const text = 'hello from the host <b>not bold</b>';
  agent.stdin.write(`ZR_CHAT_SEND ${JSON.stringify({ text })}\n`);

  await h.waitInPage(page, (t) => document.querySelector('#chat').textContent.includes(t), text, 10000, 'chat line');
  assert.equal(await page.locator('#chat b').count(), 0, 'chat text is shown as text, not markup');
  await h.waitInPage(page, () => document.querySelector('#capstate').textContent === 'live', null, 10000, 'capture state');
  const health = await h.waitInPage(page, () => {
    const m = window.viewerStats.health;
    return m && m.seq >= 2 && document.querySelector('#health').textContent.includes('"seq": ' + m.seq) && m;
  }, null, 10000, 'health');
  assert.equal(health.t, 'health');
  assert.ok(['rtp', 'probing-rtp', 'awaiting-answer', 'sctp'].includes(health.transport), health.transport);
  assert.deepEqual(await page.evaluate(() => window.viewerStats.errors), []);
});
