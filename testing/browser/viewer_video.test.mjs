// Headless Chromium shows the agent's screen on both video paths: RTP into the <video> element
// and data-channel pieces decoded with WebCodecs into the canvas. The agent watches a private
// Xvfb screen painted a known colour; screenshots of the page must show that colour, and then
// a second one after the screen changes.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

const FIRST = [0xc0, 0x30, 0x20];
const SECOND = [0x20, 0x80, 0xd0];
// Room for the 4:2:0 round trip and the browser's colour conversion; the two colours, the page
// background and black are all further apart than this.
const TOLERANCE = 40;
const hex = (c) => '#' + c.map((v) => v.toString(16).padStart(2, '0')).join('');

let root, xvfb, browser, failed = false;

before(async () => {
  h.requireBinaries();
  ({ root } = h.tempRoot('video'));
  xvfb = await h.startXvfb('800x600x24');
  await paint(FIRST);
  browser = await h.launchBrowser();
});

after(async () => {
  await h.stopAll();
  if (failed) console.log(`kept ${root} for the screenshots`);
  else h.removeRoot(root);
});

function paint(colour) {
  return h.run('xsetroot', ['-solid', hex(colour)], { env: { DISPLAY: xvfb.display } });
}

// The colours at the given points of a PNG, decoded by the browser itself.
async function pixelsAt(png, points) {
  const page = await browser.newPage();
  try {
    return await page.evaluate(async ({ b64, points }) => {
      const img = new Image();
      img.src = 'data:image/png;base64,' + b64;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width; c.height = img.height;
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      return points.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3)));
    }, { b64: png.toString('base64'), points });
  } finally {
    await page.close();
  }
}

const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= TOLERANCE);

// Screenshots the page until the element shows the colour in its middle and towards each corner
// (the whole screen, not a stale or partial picture).
async function waitForColour(page, selector, colour, file) {
  const deadline = Date.now() + 20000;
  let got = [];
  for (;;) {
    const box = await page.locator(selector).boundingBox();
    if (box && box.width > 0 && box.height > 0) {
      const png = await page.screenshot({ path: file });
      const points = [[0.5, 0.5], [0.1, 0.1], [0.9, 0.1], [0.1, 0.9], [0.9, 0.9]].map(([fx, fy]) =>
        [Math.floor(box.x + box.width * fx), Math.floor(box.y + box.height * fy)]);
      got = await pixelsAt(png, points);
      if (got.every((c) => near(c, colour))) return;
    }
    if (Date.now() > deadline)
      throw new Error(`${selector} shows ${got.map(hex).join(' ')} instead of ${hex(colour)} (see ${file})\n${page.log.join('\n')}`);
    await page.waitForTimeout(200);
  }
}

async function agentSession(name, extraEnv) {
  const env = h.agentFolders(root, name);
  Object.assign(env, { DISPLAY: xvfb.display }, extraEnv);
  const { url } = await h.startService(env);
  const device = await h.enrollAgent(url, env);
  const agent = await h.runAgent(env);
  return { page: `${url}/viewer.html?device=${encodeURIComponent(device)}`, agent };
}

const paths = [
  { name: 'rtp', env: {}, query: '', path: 'rtp', counter: 'rtpFrames', selector: '#screen', other: '#canvas' },
  { name: 'data channel', env: { ZR_SCTP_VIDEO: '1' }, query: '', path: 'sctp', counter: 'dcFrames',
    selector: '#canvas', other: '#screen' },
  // The page refuses the offered video section, so the agent moves the session to the channel.
  { name: 'data channel after a refused video section', env: {}, query: '&rtp=0', path: 'sctp',
    counter: 'dcFrames', selector: '#canvas', other: '#screen' },
];

for (const p of paths) {
  test(`video over ${p.name} is decoded and shows the screen`, async () => {
    try {
      await paint(FIRST);
      const tag = p.name.replaceAll(' ', '-');
      const page = await h.openPage(browser, (await agentSession(tag, p.env)).page + p.query);
      const frames = await h.waitInPage(page, ({ path, counter }) =>
        window.viewerStats.path === path && window.viewerStats[counter] > 0 && window.viewerStats[counter],
      p, 45000, `first ${p.name} frame`);
      await waitForColour(page, p.selector, FIRST, path.join(root, `${tag}-first.png`));

      await paint(SECOND);
      await waitForColour(page, p.selector, SECOND, path.join(root, `${tag}-second.png`));
      await h.waitInPage(page, (want) => window.viewerStats.health?.transport === want, p.path, 10000,
        'health report naming the path');
      const stats = await page.evaluate(() => window.viewerStats);
      assert.ok(stats[p.counter] > frames, `frame counter ${stats[p.counter]} did not rise from ${frames}`);
      assert.equal(stats.path, p.path);
      assert.deepEqual(stats.errors, []);
      assert.equal(await page.locator(p.other).boundingBox(), null, `${p.other} should be hidden`);
      await page.close();
    } catch (e) {
      failed = true;
      throw e;
    }
  });
}

// Over the data channel nothing but the viewer's "keyreq" asks the encoder for a keyframe on a
// quiet loopback link (no RTCP, no shedding).
test('the keyframe button brings a requested keyframe', async () => {
  try {
    await paint(FIRST);
    const session = await agentSession('keyreq', { ZR_SCTP_VIDEO: '1' });
    const page = await h.openPage(browser, session.page);
    await h.waitInPage(page, () => window.viewerStats.dcKeyframes > 0, null, 45000, 'first keyframe');
    const requested = () => (session.agent.output.match(/keyframe \[requested\]/g) || []).length;
    const before = { log: requested(), page: await page.evaluate(() => window.viewerStats.dcKeyframes) };

    await page.click('#keyreq');
    assert.equal(await page.evaluate(() => window.viewerStats.keyreqs), 1);
    // The agent encodes when the screen changes and spaces keyframes by a few seconds: keep the
    // screen changing until the requested one has gone out.
    const deadline = Date.now() + 20000;
    for (let i = 0; requested() === before.log; i++) {
      assert.ok(Date.now() < deadline, `no requested keyframe in the agent's log\n${session.agent.output.slice(-3000)}`);
      await paint(i % 2 ? FIRST : SECOND);
      await page.waitForTimeout(300);
    }
    await h.waitInPage(page, (n) => window.viewerStats.dcKeyframes > n, before.page, 10000, 'requested keyframe');
    assert.deepEqual(await page.evaluate(() => window.viewerStats.errors), []);
    await page.close();
  } catch (e) {
    failed = true;
    throw e;
  }
});
