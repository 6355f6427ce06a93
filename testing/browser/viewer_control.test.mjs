// The viewer page drives the PC: a click on the video lands at the matching point of the agent's
// private Xvfb screen, and keys typed on the video reach the X program under the pointer (xev,
// which prints what it receives); the paste box's text is pasted with Ctrl+V there.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

const W = 800, H = 600;
let root, xvfb, browser, xev;

before(async () => {
  h.requireBinaries();
  ({ root } = h.tempRoot('control'));
  xvfb = await h.startXvfb(`${W}x${H}x24`);
  // The only window on the screen, covering it, so the pointer is always over it.
  xev = h.startProgram('xev', ['-geometry', `${W}x${H}+0+0`], { DISPLAY: xvfb.display });
  await h.waitOutput(xev, /MapNotify/, 10000, 'xev');
  browser = await h.launchBrowser();
});

after(async () => {
  await h.stopAll();
  h.removeRoot(root);
});

async function pointer() {
  const out = await h.run('xdotool', ['getmouselocation'], { env: { DISPLAY: xvfb.display } });
  const m = /x:(\d+) y:(\d+)/.exec(out);
  return m ? { x: Number(m[1]), y: Number(m[2]) } : null;
}

async function waitFor(check, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const got = await check();
    if (got.ok) return;
    if (Date.now() > deadline) throw new Error(`${what}: ${got.detail}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('a click and typed keys on the video reach the PC', async () => {
  const env = h.agentFolders(root, 'agent');
  Object.assign(env, { DISPLAY: xvfb.display });
  const { url } = await h.startService(env);
  const device = await h.enrollAgent(url, env);
  const agent = await h.runAgent(env);
  const page = await h.openPage(browser, `${url}/viewer.html?device=${encodeURIComponent(device)}`);
  await h.waitInPage(page, () => window.viewerStats.rtpFrames > 0 && window.viewerStats.input?.open,
    null, 45000, 'video and an open input channel');

  const box = await page.locator('#screen').boundingBox();
  const fx = 0.25, fy = 0.75;
  await page.mouse.click(box.x + box.width * fx, box.y + box.height * fy);
  const want = { x: Math.round((W - 1) * fx), y: Math.round((H - 1) * fy) };
  let last = null;
  await waitFor(async () => {
    last = await pointer();
    return { ok: last && Math.abs(last.x - want.x) <= 2 && Math.abs(last.y - want.y) <= 2, detail: JSON.stringify(last) };
  }, `pointer at ${JSON.stringify(want)}\n${agent.output.slice(-2000)}`);
  await waitFor(async () => ({ ok: /ButtonRelease event/.test(xev.output), detail: 'xev saw no click' }), 'click');

  await page.keyboard.press('KeyA');
  await page.keyboard.press('Digit7');
  await waitFor(async () => ({
    ok: /keysym 0x61, a\)/.test(xev.output) && /keysym 0x37, 7\)/.test(xev.output),
    detail: xev.output.slice(-1500),
  }), 'typed keys');

  await page.fill('#paste-text', 'pasted from the page');
  await page.click('#paste');
  await waitFor(async () => ({
    ok: /state 0x4, keycode \d+ \(keysym 0x76, v\)/.test(xev.output),
    detail: xev.output.slice(-1500),
  }), 'Ctrl+V of the paste');
  assert.deepEqual(await page.evaluate(() => window.viewerStats.errors), []);
  await page.close();
});
