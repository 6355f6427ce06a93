// Quick Support end to end: the app (with the real agent beside it) starts an invitation, a
// helper in Chromium follows the QR link or enters the code, the app answers the view and then
// the control question, and the helper sees the PC's screen and, when allowed, moves its pointer.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import * as h from './harness.mjs';

const require = createRequire(path.join(path.dirname(new URL(import.meta.url).pathname), '../../../testing/browser/package.json'));
const { chromium } = require('playwright-core');

let service, origin, browser;
before(async () => {
  service = spawn(process.env.ZR_TEST_SERVICE_BIN, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  origin = await new Promise((resolve, reject) => {
    let out = '';
    service.stdout.on('data', (d) => { out += d; if (out.includes('\n')) resolve(out.split('\n')[0].trim()); });
    service.on('exit', () => reject(new Error('the stand-in service ended')));
  });
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: [
    '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--autoplay-policy=no-user-gesture-required',
    // Loopback is the only interface in the tests' network: without these no candidate is gathered.
    '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'] });
});
after(async () => { await browser?.close(); service?.kill(); await h.stopAll(); });
afterEach(() => h.stopAll());

function reports(app) {
  return [...app.output.matchAll(/trace: queued request (\{"id":900,"cmd":"probe"[^\n]*)\n/g)].map((m) => JSON.parse(m[1]));
}
async function waitReport(app, pred, ms = 90000) {
  const end = Date.now() + ms;
  for (;;) {
    const found = reports(app).find(pred);
    if (found) return found.data;
    if (Date.now() > end) throw new Error(`no such report:\n${app.output.slice(-3000)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The app on the Quick Support page with `plan`; resolves once the invitation is live.
async function startSupport(name, plan) {
  const home = h.tempHome(name);
  const page = path.join(home.root, 'quick-support.html');
  writeFileSync(page, readFileSync(path.join(h.FIXTURES, 'quick-support.html'), 'utf8')
    .replace("'use strict';", `'use strict'; window.__plan = ${JSON.stringify(plan)};`));
  const app = h.startApp([], { ...home.env, VEMTO_TEST_PAGE: page, VEMTO_TEST_ORIGIN: origin });
  const invite = await waitReport(app, (r) => r.what === 'invite' || r.what === 'failed');
  assert.ok(invite.joinUrl, JSON.stringify(invite));
  return { home, app, invite };
}

// The helper's page until it has joined (or been turned away): its state and the page.
async function helperJoins(url) {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => {
    const s = window.helperState;
    if (s && ['refused', 'declined', 'expired', 'error'].includes(s.phase)) return true;
    return window.viewerStats && window.viewerStats.frames > 0;
  }, null, { timeout: 90000, polling: 100 });
  return page;
}

const pointer = () => execFileSync('xdotool', ['getmouselocation', '--shell'], { encoding: 'utf8' });

test('the QR link: view and control allowed, the helper sees the screen and moves the pointer', async () => {
  const { home, app, invite } = await startSupport('qs-allow', { access: 'control', answers: { view: true, control: true } });
  assert.match(invite.joinUrl, new RegExp(`^${origin.replace(/[.]/g, '\\.')}/connect/qr#v=1&t=`));
  const page = await helperJoins(invite.joinUrl);
  assert.deepEqual(await waitReport(app, (r) => r.what === 'answered' && r.data.stage === 'view'), { stage: 'view', allow: true, ok: true });
  assert.deepEqual(await waitReport(app, (r) => r.what === 'answered' && r.data.stage === 'control'), { stage: 'control', allow: true, ok: true });
  assert.deepEqual((await waitReport(app, (r) => r.what === 'active')).scopes, ['view', 'control']);
  assert.ok(await page.evaluate(() => window.viewerStats.frames) > 0);
  await page.waitForFunction(() => window.viewerStats.input && window.viewerStats.input.open, null, { timeout: 30000 });
  // A click near a corner of the picture puts the PC's pointer near that corner of its screen.
  execFileSync('xdotool', ['mousemove', '500', '500']);
  const box = await page.locator('#screen').boundingBox();
  await page.mouse.click(box.x + box.width * 0.1, box.y + box.height * 0.1);
  let where = '';
  for (let i = 0; i < 100; i++) {
    where = pointer();
    if (!/X=500\b/.test(where)) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const x = Number(where.match(/X=(\d+)/)[1]), y = Number(where.match(/Y=(\d+)/)[1]);
  assert.ok(x < 400 && y < 300, `pointer at ${x},${y}`);
  await page.close();
  await h.stop(app);
  home.remove();
});

test('the code: a Deny at the view stage turns the helper away; "Keep View Only" leaves no control', async () => {
  const denied = await startSupport('qs-deny-view', { access: 'control', answers: { view: false, control: true } });
  const page = await helperJoins(`${origin}/connect?code=${denied.invite.code}`);
  assert.equal(await page.evaluate(() => window.helperState.phase), 'declined');
  assert.equal(await page.textContent('#state'), 'The person you\'re helping declined.');
  await page.close();
  await h.stop(denied.app);
  denied.home.remove();

  const viewOnly = await startSupport('qs-view-only', { access: 'control', answers: { view: true, control: false } });
  const seen = await helperJoins(`${origin}/connect?code=${viewOnly.invite.code}`);
  assert.deepEqual((await waitReport(viewOnly.app, (r) => r.what === 'active')).scopes, ['view']);
  assert.ok(await seen.evaluate(() => window.viewerStats.frames) > 0);
  assert.equal(await seen.evaluate(() => window.viewerStats.input), undefined, 'no input channel');
  assert.deepEqual(await seen.evaluate(() => window.viewerStats.channels.includes('input')), false);
  await seen.close();
  await h.stop(viewOnly.app);
  viewOnly.home.remove();
});

test('a wrong or stale code gets the service\'s words', async () => {
  const page = await helperJoins(`${origin}/connect?code=000000`);
  assert.equal(await page.evaluate(() => window.helperState.phase), 'refused');
  assert.match(await page.textContent('#state'), /^That code isn't right/);
  await page.goto(`${origin}/viewer.html?device=000000`);
  await page.waitForFunction(() => window.helperState && window.helperState.phase === 'refused', null, { timeout: 30000 });
  await page.close();
});
