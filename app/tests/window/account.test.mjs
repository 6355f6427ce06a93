// The account through the real window with the real agent and the stand-in service: a page in
// place of the real one sends the commands its buttons send. Signing in enrolls this PC, keeps
// the token and starts the agent, which registers; Hosts lists the other PC, not this one; Connect
// and the tray open a viewer window on the other PC; signing out stops the agent and forgets the token; and a
// PC removed from the account shows why once the service refuses its key.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

const EMAIL = 'ann@example.com';
const PASSWORD = 'pw-1';
const REMOVED = 'This PC was removed from your Vemto account. Sign in again to add it back.';

let service, origin, other, otherAgent;
before(async () => {
  origin = await startService();
  other = await enrollOther(origin);
});
after(() => {
  otherAgent?.kill('SIGKILL');
  service?.kill();
  if (other) rmSync(other.appdata, { recursive: true, force: true });
  return h.stopAll();
});

function startService() {
  service = spawn(process.env.ZR_TEST_SERVICE_BIN, ['--account', EMAIL, PASSWORD, '--verbose'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  service.output = '';
  service.stdout.on('data', (d) => { service.output += d; });
  return new Promise((resolve, reject) => {
    service.stdout.on('data', () => {
      if (service.output.includes('\n')) resolve(service.output.split('\n')[0].trim());
    });
    service.on('exit', () => reject(new Error('the stand-in service ended')));
  });
}

// Another PC of the account, enrolled by the agent program in folders of its own.
function enrollOther(origin) {
  const appdata = mkdtempSync(path.join(tmpdir(), 'vemto-other-pc-'));
  const child = spawn(process.env.ZR_AGENT_BIN,
    ['enroll', '--server', origin, '--email', EMAIL, '--name', 'Other PC', '--password-stdin'],
    { env: { ...process.env, APPDATA: appdata }, stdio: ['pipe', 'ignore', 'inherit'] });
  child.stdin.end(`${PASSWORD}\n`);
  return new Promise((resolve, reject) => child.on('exit', (code) => {
    if (code !== 0) return reject(new Error(`enroll ended with ${code}`));
    const id = JSON.parse(readFileSync(path.join(appdata, 'Vemto', 'agent.json'), 'utf8')).device_id;
    resolve({ id, appdata });
  }));
}

function reports(app) {
  return [...app.output.matchAll(/trace: queued request (\{"id":900,"cmd":"probe"[^\n]*)\n/g)].map((m) => JSON.parse(m[1]));
}
async function waitReport(app, what, ms = 90000) {
  await h.waitOutput(app, new RegExp(`"cmd":"probe","what":"${what}"`), ms);
  return reports(app).find((r) => r.what === what).data;
}
async function token(origin) {
  const r = await fetch(`${origin}/api/login`, { method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ email: EMAIL, password: PASSWORD }) });
  return (await r.json()).token;
}

// The app on the test page, in `home`; `removal` waits for this PC's removal after signing in.
function startApp(home, removal) {
  const page = path.join(home.root, 'account.html');
  writeFileSync(page, readFileSync(path.join(h.FIXTURES, 'account.html'), 'utf8')
    .replace("'use strict';", `'use strict'; window.__plan = ${JSON.stringify({ email: EMAIL, password: PASSWORD, removal })};`));
  return h.startApp([], {
    ...home.env, VEMTO_TEST_PAGE: page, VEMTO_TEST_ORIGIN: origin,
  });
}

async function waitRegistered(id) {
  const registered = new RegExp(`agent ${id}: \\{[^\\n]*"register"`);
  for (let i = 0; i < 900 && !registered.test(service.output); i++) await new Promise((r) => setTimeout(r, 100));
  assert.match(service.output, registered);
}
async function viewerReports() {
  return (await fetch(`${origin}/api/test/viewer-reports`)).json();
}

test('sign-in to removal with the real agent', async () => {
  const home = h.tempHome('account');
  const app = startApp(home, false);
  const credential = home.env.VEMTO_TEST_CREDENTIAL_FILE;
  const agentJson = path.join(home.env.APPDATA, 'Vemto', 'agent.json');

  const signIn = await waitReport(app, 'signIn');
  assert.equal(signIn.ok, true, JSON.stringify(signIn));
  assert.equal(signIn.status.signedIn, true);
  assert.equal(readFileSync(credential, 'utf8'), await token(origin));
  const self = JSON.parse(readFileSync(agentJson, 'utf8')).device_id;
  assert.ok(self && self !== other.id);
  await waitReport(app, 'running');
  await waitRegistered(self);

  const hosts = await waitReport(app, 'hosts');
  assert.deepEqual(hosts.machines.map((m) => m.deviceId), [other.id]);

  const opened = await waitReport(app, 'openViewer');
  assert.equal(opened.ok, true, JSON.stringify(opened));
  let seen;
  for (let i = 0; i < 300 && !seen; i++) {
    seen = (await viewerReports()).find((r) => r.target === other.id);
    if (!seen) await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(seen, 'the viewer window reported nothing');
  assert.match(seen.ticket, /^vt-/);

  assert.equal((await waitReport(app, 'signOut')).ok, true);
  const out = await waitReport(app, 'signedOut');
  assert.equal(out.signedIn, false);
  assert.equal(out.agentRunning, false);
  assert.equal(existsSync(credential), false);
  await h.stop(app);

  // Signed in again, then removed from the account at the service.
  const again = startApp(home, true);
  assert.equal((await waitReport(again, 'signIn')).ok, true);
  await waitReport(again, 'running');
  const now = JSON.parse(readFileSync(agentJson, 'utf8')).device_id;
  const removal = await fetch(`${origin}/api/remove`, { method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${await token(origin)}` },
    body: JSON.stringify({ deviceId: now }) });
  assert.equal(removal.status, 200);
  const removed = await waitReport(again, 'removed');
  assert.equal(removed.error, REMOVED);
  assert.equal(removed.enrolled, false);
  assert.equal(removed.agentRunning, false);
  await h.stop(again);
  home.remove();
});

function gdbus(bus, args) {
  return new Promise((resolve, reject) => {
    execFile('gdbus', ['call', '--address', bus, ...args], (err, out, errOut) => (err ? reject(new Error(errOut || err.message)) : resolve(out)));
  });
}

test('the tray lists the other PCs of a signed-in account and opens a viewer on one', async () => {
  otherAgent = spawn(process.env.ZR_AGENT_BIN, ['run'], {
    env: { ...process.env, APPDATA: other.appdata }, stdio: ['pipe', 'ignore', 'ignore'],
  });
  await waitRegistered(other.id);
  const home = h.tempHome('account-tray');
  writeFileSync(home.env.VEMTO_TEST_CREDENTIAL_FILE, await token(origin), { mode: 0o600 });
  h.saveAppState(home, { email: EMAIL, machine_name: 'desk' });
  const app = h.startApp([], { ...home.env, VEMTO_TEST_ORIGIN: origin },
    h.appWithFakeAgent(home.root), process.env.VEMTO_FAKE_SN_WATCHER_BIN);
  const bus = (await h.waitOutput(app, /^bus (\S+)$/m))[1];
  const [, name, itemPath] = await h.waitOutput(app, /^item (\S+) (\S+)$/m, 60000);
  const menuReply = await gdbus(bus, ['--dest', name, '--object-path', itemPath, '--method',
    'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Menu']);
  const menuPath = menuReply.match(/objectpath '([^']+)'/)[1];
  // The app asks for the account's machines as it starts.
  let entry;
  for (let i = 0; i < 600 && !entry; i++) {
    const layout = await gdbus(bus, ['--dest', name, '--object-path', menuPath, '--method',
      'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]']);
    entry = layout.match(/\((\d+), \{[^}]*'label': <'Other PC'>/);
    if (!entry) await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(entry, 'no "Other PC" in the tray menu');
  const before = (await viewerReports()).length;
  await gdbus(bus, ['--dest', name, '--object-path', menuPath, '--method',
    'com.canonical.dbusmenu.Event', entry[1], 'clicked', '<0>', '0']);
  await h.waitOutput(app, new RegExp(`trace: tray viewer opened ${other.id}`), 60000);
  let seen;
  for (let i = 0; i < 300 && !seen; i++) {
    seen = (await viewerReports()).slice(before).find((r) => r.target === other.id);
    if (!seen) await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(seen, 'the viewer window reported nothing');
  assert.match(seen.ticket, /^vt-/);
  await h.stop(app);
  home.remove();
});
