// Every road that ends a session on the agent tells the browser at once: each data channel reads
// "closed" within a second. The page stops listening to the relay first, so it learns the end
// from the peer connection alone (a browser would otherwise keep its channels open for 20 s).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

const CLOSE_LIMIT_MS = 1000;

let root, browser, url, device, agent;

before(async () => {
  h.requireBinaries();
  let env;
  ({ root, env } = h.tempRoot('end'));
  ({ url } = await h.startService(env));
  device = await h.enrollAgent(url, env);
  agent = await h.runAgent(env);
  browser = await h.launchBrowser();
});

after(async () => {
  await h.stopAll();
  h.removeRoot(root);
});

// A page with a live session whose four channels are open, no longer reading the relay.
async function liveSession() {
  const page = await h.openPage(browser, `${url}/viewer.html?device=${encodeURIComponent(device)}`);
  await h.waitInPage(page, () => window.viewerStats.hello && window.viewerStats.channels.length === 4,
    null, 30000, 'hello and four channels');
  await page.evaluate(() => { ws.onmessage = null; });
  return page;
}

async function expectAllClosedSince(page, t0, road) {
  const closedAt = await h.waitInPage(page, () => {
    const s = window.viewerStats;
    return Object.keys(s.closedAt).length === s.channels.length && s.closedAt;
  }, null, 30000, `${road}: every channel closed`).catch((e) => {
    throw new Error(`${e.message}\nagent:\n${agent.output.slice(-6000)}`);
  });
  const slowest = Math.max(...Object.values(closedAt)) - t0;
  assert.ok(slowest < CLOSE_LIMIT_MS, `${road}: last channel closed after ${slowest} ms`);
  assert.deepEqual(Object.keys(closedAt).sort(), ['control', 'files', 'input', 'video']);
}

test('the viewer leaving the relay ("peer-gone") closes its channels at once', async () => {
  const page = await liveSession();
  const t0 = await page.evaluate(() => { ws.onclose = null; ws.close(); return Date.now(); });
  await expectAllClosedSince(page, t0, 'peer-gone');
  await page.close();
});

test('ZR_END_SESSION closes the channels at once', async () => {
  const page = await liveSession();
  const t0 = Date.now();
  agent.stdin.write('ZR_END_SESSION\n');
  await h.waitOutput(agent, /ended by host/, 10000, 'zr-agent');
  await expectAllClosedSince(page, t0, 'ZR_END_SESSION');
  await page.close();
});

