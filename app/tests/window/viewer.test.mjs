// Viewer windows against the stand-in service: the credential reaches the service's page through
// its session storage on the origin only, the portal and index pages close the window, other
// origins and new windows go nowhere, and a bad credential opens no window. With the real agent:
// the window shows the PC's screen, two windows work at once, each with the app's icon, and a
// session the PC ends closes its window.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import * as h from './harness.mjs';

let service, origin;
before(async () => {
  service = spawn(process.env.ZR_TEST_SERVICE_BIN, ['--account', 'ann@example.com', 'pw'], { stdio: ['ignore', 'pipe', 'inherit'] });
  origin = await new Promise((resolve, reject) => {
    let out = '';
    service.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n')[0];
      if (out.includes('\n')) resolve(line.trim());
    });
    service.on('exit', () => reject(new Error('the stand-in service ended')));
  });
});
const viewers = new Set();
const kill = (c) => { try { process.kill(-c.pid, 'SIGKILL'); } catch { /* gone */ } return c.exited; };
after(async () => {
  for (const v of viewers) await kill(v);
  service?.kill();
});
afterEach(async () => { for (const v of viewers) await kill(v); });

const CRED = { ticket: 'vt-123', deviceId: 'd1', refreshId: 'rid-1', refreshToken: 'rtk-1', refreshExpiresAt: 1893456000000.5 };

// The app in viewer mode with `stdinText` on its standard input, as the main process starts it.
function startViewer(name, query, stdinText, title = 'Office PC', home = h.tempHome(name), target = 'd1') {
  const url = `${origin}/viewer.html?target=${target}&${query}`;
  const child = spawn('dbus-run-session', ['--', h.APP_BIN, '--viewer', url, '--title', title], {
    env: { ...process.env, ...home.env, NO_AT_BRIDGE: '1', VEMTO_TEST_TRACE: '1', VEMTO_TEST_ORIGIN: origin },
    stdio: ['pipe', 'pipe', 'pipe'],
    detached: true,
  });
  child.output = '';
  child.out = '';
  viewers.add(child);
  child.on('exit', () => viewers.delete(child));
  child.stdout.on('data', (d) => { child.output += d; child.out += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.exited = new Promise((resolve) => child.on('exit', (code) => {
    h.releaseOutput(child);
    resolve({ code, at: Date.now() });
  }));
  child.stdin.end(stdinText);
  child.home = home;
  return child;
}
async function reports() {
  const r = await fetch(`${origin}/api/test/viewer-reports`);
  return r.json();
}
async function waitReport(pred, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const found = (await reports()).find(pred);
    if (found) return found;
    if (Date.now() > end) throw new Error('no viewer report');
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('the credential lands in session storage on the origin; closing the window exits 0', async () => {
  const v = startViewer('store', 'stay=1&n=1', JSON.stringify(CRED));
  await h.waitOutput(v, /trace: viewer window built/, 60000);
  assert.ok(v.out.startsWith('1'), v.out);
  const rep = await waitReport((r) => r.href.includes('n=1'));
  assert.equal(rep.ticket, 'vt-123');
  assert.deepEqual(JSON.parse(rep.refresh), { deviceId: 'd1', expiresAt: 1893456000000.5, id: 'rid-1', token: 'rtk-1' });
  await h.closeWindow('Vemto — Office PC', v.home.env);
  assert.equal((await v.exited).code, 0);
  v.home.remove();
});

test('a page keeps its own non-empty ticket; an empty one is replaced', async () => {
  const array = JSON.stringify([CRED.ticket, CRED.deviceId, CRED.refreshId, CRED.refreshToken, CRED.refreshExpiresAt]);
  const a = startViewer('own', 'stay=1&own=set&n=2', JSON.stringify(CRED));
  const b = startViewer('empty', 'stay=1&own=empty&n=3', array);
  assert.equal((await waitReport((r) => r.href.includes('n=2'))).ticket, 'page-own-ticket');
  assert.equal((await waitReport((r) => r.href.includes('n=3'))).ticket, 'vt-123');
  await Promise.all([kill(a), kill(b)]);
  a.home.remove();
  b.home.remove();
});

test('the portal and index pages close the viewer at once', async () => {
  for (const [i, page] of ['/portal.html', '/app/index.html'].entries()) {
    const v = startViewer(`close-${i}`, `go=${encodeURIComponent(origin + page)}`, JSON.stringify(CRED));
    const m = await h.waitOutput(v, /trace: viewer closing for (\S+)/, 60000);
    const seen = Date.now();
    assert.equal(m[1], origin + page);
    const { code, at } = await v.exited;
    assert.equal(code, 0);
    assert.ok(at - seen < 1000, `closed ${at - seen} ms after the navigation`);
    v.home.remove();
  }
});

test('other origins and new windows go nowhere; the viewer stays', async () => {
  const other = origin.replace('127.0.0.1', 'localhost') + '/elsewhere';
  const a = startViewer('foreign', `go=${encodeURIComponent(other)}`, JSON.stringify(CRED));
  const b = startViewer('popup', `open=${encodeURIComponent(origin + '/portal.html')}`, JSON.stringify(CRED));
  await h.waitOutput(a, new RegExp(`trace: viewer navigation refused ${other.replace(/[.]/g, '\\.')}`), 60000);
  const opened = await waitReport((r) => r.href.includes('open=') && 'opened' in r);
  assert.equal(opened.opened, false);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(a.exitCode, null);
  assert.equal(b.exitCode, null);
  assert.doesNotMatch(b.output, /viewer closing/);
  await Promise.all([kill(a), kill(b)]);
  a.home.remove();
  b.home.remove();
});

test('a bad credential ends with 1 and no window; a machine named --ui-smoke gets a viewer', async () => {
  for (const bad of ['', '{"ticket":"t"}', JSON.stringify(CRED) + 'x']) {
    const v = startViewer('bad', 'stay=1', bad);
    const { code } = await v.exited;
    assert.equal(code, 1, v.output);
    assert.doesNotMatch(v.output, /viewer window built/);
    v.home.remove();
  }
  const v = startViewer('smoke-name', 'stay=1&n=4', JSON.stringify(CRED), '--ui-smoke');
  await h.waitOutput(v, /trace: viewer window built/, 60000);
  await waitReport((r) => r.href.includes('n=4'));
  assert.doesNotMatch(v.output, /ui ready after/);
  await kill(v);
  v.home.remove();
});

// The app's icon as a window property holds it: width, height, then each pixel as ARGB.
function appIcon() {
  const rgba = readFileSync(path.join(h.FIXTURES, '..', '..', '..', 'ui', 'icon-64.rgba'));
  const px = [];
  for (let i = 0; i < rgba.length; i += 4) px.push(((rgba[i + 3] << 24) | (rgba[i] << 16) | (rgba[i + 1] << 8) | rgba[i + 2]) >>> 0);
  return [64, 64, ...px];
}
// The icon of the window whose title is `title`, as numbers.
function windowIcon(title) {
  const id = execFileSync('xdotool', ['search', '--name', `^${title}$`], { encoding: 'utf8' }).trim().split('\n')[0];
  const out = execFileSync('xprop', ['-id', id, '-notype', '-f', '_NET_WM_ICON', '32c', '=$0+\n', '_NET_WM_ICON'], { encoding: 'utf8' });
  return out.replace(/^_NET_WM_ICON=/, '').split(',').map((n) => Number(n.trim()));
}

// A PC of the account: the real agent, enrolled in folders of its own and running; its standard
// input takes the lines the app would send.
async function startPc() {
  const appdata = mkdtempSync(path.join(tmpdir(), 'vemto-viewer-pc-'));
  const env = { ...process.env, APPDATA: appdata, HOME: appdata };
  const enroll = spawn(process.env.ZR_AGENT_BIN,
    ['enroll', '--server', origin, '--email', 'ann@example.com', '--name', 'Demo PC', '--password-stdin'],
    { env, stdio: ['pipe', 'ignore', 'inherit'] });
  enroll.stdin.end('pw\n');
  assert.equal(await new Promise((r) => enroll.on('exit', r)), 0);
  const id = JSON.parse(readFileSync(path.join(appdata, 'Vemto', 'agent.json'), 'utf8')).device_id;
  const agent = spawn(process.env.ZR_AGENT_BIN, ['run'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
  const token = (await (await fetch(`${origin}/api/login`, { method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ email: 'ann@example.com', password: 'pw' }) })).json()).token;
  const ticket = async () => (await fetch(`${origin}/api/viewer-ticket`, { method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` }, body: JSON.stringify({ deviceId: id }) })).json();
  return { id, agent, ticket, stop: () => { agent.kill('SIGKILL'); rmSync(appdata, { recursive: true, force: true }); } };
}
// The newest report of the viewer page of `session`-less windows on device `id` that passes `pred`.
async function waitPage(pred, ms = 90000) {
  return waitReport((r) => r.page === 'viewer' && pred(r), ms);
}

test('two viewer windows at once show the screen, each in its own browser; the PC ending the session closes its window', async (t) => {
  const pc = await startPc();
  t.after(() => pc.stop());  // also when an assertion fails: its agent would keep the test alive
  const home = h.tempHome('two');
  const a = startViewer('two-a', 'n=a', JSON.stringify(await pc.ticket()), 'Demo PC', home, pc.id);
  const b = startViewer('two-b', 'n=b', JSON.stringify(await pc.ticket()), 'Demo PC 2', home, pc.id);
  await Promise.all([h.waitOutput(a, /trace: viewer window built/, 90000), h.waitOutput(b, /trace: viewer window built/, 90000)]);
  const seen = new Map();
  for (let i = 0; i < 900 && seen.size < 2; i++) {
    for (const r of await reports())
      if (r.page === 'viewer' && r.device === pc.id && r.session && r.frames > 0 && r.varied === true) seen.set(r.session, r);
    if (seen.size < 2) await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(seen.size, 2, 'both windows show the remote screen');
  for (const r of seen.values()) assert.match(r.status, /^Connected/);
  // Each window has the app's icon, not the browser's, the page's favicon request over.
  for (const title of ['Vemto — Demo PC', 'Vemto — Demo PC 2']) assert.deepEqual(windowIcon(title), appIcon(), title);
  assert.equal(a.exitCode, null);
  assert.equal(b.exitCode, null);

  // The PC ends every session: each page says so, goes to the portal, and its window closes.
  pc.agent.stdin.write('ZR_END_SESSION\n');
  const ended = await waitPage((r) => r.device === pc.id && r.status === 'Ended by the PC.');
  assert.ok(ended);
  const [ea, eb] = await Promise.all([a.exited, b.exited]);
  assert.equal(ea.code, 0);
  assert.equal(eb.code, 0);
  assert.match(a.output, /trace: viewer closing for \S+\/portal\.html/);
  home.remove();
});
