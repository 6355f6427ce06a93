// The Fleet tab and the Hosts tab's row actions of the real page, in the real window, against the
// stand-in service and two real agents: this PC's (started by the app) and another PC's. Every
// answer the page shows comes from what the agents did, and each effect is checked where it
// happened: the other PC's Downloads folder, its stand-in system programs, the viewer window.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, closeSync, existsSync, openSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import * as h from './harness.mjs';

const EMAIL = 'ann@example.com';
const PASSWORD = 'pw-1';
const here = path.dirname(new URL(import.meta.url).pathname);

let service, otherAgent, otherRoot;
after(() => {
  otherAgent?.kill('SIGKILL');
  service?.kill('SIGKILL');
  if (otherRoot) rmSync(otherRoot, { recursive: true, force: true });
  return h.stopAll();
});

function startService() {
  service = spawn(process.env.ZR_TEST_SERVICE_BIN, ['--account', EMAIL, PASSWORD, '--verbose'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  service.output = '';
  return new Promise((resolve, reject) => {
    service.stdout.on('data', (d) => {
      service.output += d;
      if (service.output.includes('\n')) resolve(service.output.split('\n')[0].trim());
    });
    service.on('exit', () => reject(new Error('the stand-in service ended')));
  });
}

// Stand-ins for the system programs an agent acts through: each logs its call.
function standInPrograms(dir) {
  mkdirSync(path.join(dir, 'bin'), { recursive: true });
  const log = path.join(dir, 'calls.log');
  for (const prog of ['loginctl', 'systemctl', 'systemd-inhibit', 'xdg-open']) {
    writeFileSync(path.join(dir, 'bin', prog), `#!/bin/sh\necho "${prog} $*" >> '${log}'\n`);
    chmodSync(path.join(dir, 'bin', prog), 0o755);
  }
  return { PATH: `${path.join(dir, 'bin')}:${process.env.PATH}`, calls: () => (existsSync(log) ? readFileSync(log, 'utf8') : '') };
}

// The other PC: enrolled and running in folders of its own.
async function startOther(origin) {
  otherRoot = mkdtempSync(path.join(tmpdir(), 'vemto-fleet-other-'));
  const programs = standInPrograms(otherRoot);
  const env = { ...process.env, HOME: path.join(otherRoot, 'home'), APPDATA: path.join(otherRoot, 'appdata'),
    XDG_CONFIG_HOME: path.join(otherRoot, 'config'), PATH: programs.PATH };
  for (const d of [env.HOME, env.APPDATA, env.XDG_CONFIG_HOME]) mkdirSync(d, { recursive: true });
  const enroll = spawn(process.env.ZR_AGENT_BIN, ['enroll', '--server', origin, '--email', EMAIL, '--name', 'Other PC',
    '--password-stdin'], { env, stdio: ['pipe', 'ignore', 'inherit'] });
  enroll.stdin.end(`${PASSWORD}\n`);
  const code = await new Promise((r) => enroll.on('exit', r));
  assert.equal(code, 0, 'the other PC did not enroll');
  const id = JSON.parse(readFileSync(path.join(env.APPDATA, 'Vemto', 'agent.json'), 'utf8')).device_id;
  const log = path.join(otherRoot, 'agent.out');
  const out = openSync(log, 'w');
  otherAgent = spawn(process.env.ZR_AGENT_BIN, ['run'], { env, stdio: ['pipe', out, out] });
  closeSync(out);
  return { id, home: env.HOME, calls: programs.calls, log: () => readFileSync(log, 'utf8') };
}

function probes(app) {
  return [...app.output.matchAll(/trace: queued request (\{"id":900,"cmd":"probe"[^\n]*)\n/g)].map((m) => JSON.parse(m[1]));
}
async function viewerReports(origin) {
  return (await fetch(`${origin}/api/test/viewer-reports`)).json();
}

test('every fleet tool and row action is carried out by the agents', async () => {
  const origin = await startService();
  const other = await startOther(origin);
  const home = h.tempHome('fleet');
  const desk = standInPrograms(home.root);
  // A file only this PC has, for the search to find and send over.
  const file = `fleet-notes-${process.pid}.txt`;
  mkdirSync(path.join(home.env.HOME, 'Documents'), { recursive: true });
  writeFileSync(path.join(home.env.HOME, 'Documents', file), 'notes, sent from Desk\n');
  const plan = { email: EMAIL, password: PASSWORD, other: 'Other PC', renamed: 'Lab PC', file,
    query: `notes-${process.pid}`, link: 'https://example.com/fleet-test' };
  const page = h.pageWithProbe(home.root, 'fleet-probe', '__fleetPlan', plan);
  const app = h.startApp([], { ...home.env, PATH: desk.PATH, VEMTO_TEST_PAGE: page, VEMTO_TEST_ORIGIN: origin });

  const seen = {};
  let handled = 0;
  const deadline = Date.now() + 600000;
  while (!seen.done) {
    const all = probes(app);
    for (; handled < all.length; handled++) {
      const { what, data } = all[handled];
      seen[what] = data;
      if (what === 'stuck') assert.fail(`the fleet walk got stuck at ${data.at}:\n${data.text}`);
      if (what === 'stop-other') {
        // Not before the power actions sent to it were carried out: it reads them in turn.
        for (let i = 0; i < 300 && !/systemctl reboot/.test(other.calls()); i++) await new Promise((r) => setTimeout(r, 100));
        // Its network address unknown, so the wake cannot leave this machine.
        await fetch(`${origin}/api/test/net`, { method: 'POST', body: JSON.stringify({ deviceId: other.id, net: null }) });
        otherAgent.kill('SIGTERM');
      }
    }
    assert.ok(Date.now() < deadline, `the fleet walk did not finish:\n${app.output.slice(-3000)}`);
    await new Promise((r) => setTimeout(r, 100));
  }

  // Both PCs answered; this one has no row of its own on the list.
  assert.equal(seen.status.ok, 'Status from 2 computers, shown under each name.');
  assert.match(seen.status.row, /GB free · up \d+ (min|h|d)/);

  // The search found the file on this PC only; the send put it in the other PC's Downloads,
  // where the next search found it too.
  const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const deskCopy = path.join(home.env.HOME, 'Documents', file);
  const otherCopy = path.join(other.home, 'Downloads', file);
  assert.match(seen.search.out, new RegExp(`Desk\\s*1 found\\s*${esc(deskCopy)}`));
  assert.match(seen.search.out, /Other PC\s*nothing found/);
  assert.equal(seen.sent.msg, `${file} is now on Other PC, in Downloads.`);
  assert.match(seen['search-again'].out, new RegExp(`Other PC\\s*1 found\\s*${esc(otherCopy)}`));
  assert.equal(readFileSync(otherCopy, 'utf8'), 'notes, sent from Desk\n');

  assert.deepEqual(seen['throw-link'], { msg: 'Opened on Other PC.', cls: 'msg ok' });
  assert.deepEqual(seen['throw-stray'], { msg: 'not a file this machine received', cls: 'msg err' });
  assert.match(other.calls(), new RegExp(`^xdg-open ${plan.link}$`, 'm'));
  assert.match(seen.peek.out, /peek isn't supported on this platform yet\s+Other PC/);
  assert.equal(seen.watch.msg, 'You\'ll get an email about Other PC.');
  assert.match(seen.watch.list, /Other PC — when it goes offline/);
  assert.match(seen.unwatch.list, /Nothing is being watched yet/);
  assert.equal(seen['end-none'].msg, 'Nothing was connected to Other PC.');

  // The viewer window Connect opened was ended from the Fleet tab, and said so.
  assert.equal(seen['end-one'].msg, 'Ended 1 session on Other PC.');
  let ended;
  for (let i = 0; i < 300 && !ended; i++) {
    ended = (await viewerReports(origin)).find((r) => r.device === other.id && r.status === 'Ended from the Fleet tab (End Sessions).');
    if (!ended) await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(ended, 'the viewer window did not say its session was ended');

  assert.equal(seen.renamed.ok, 'Renamed to “Lab PC”.');
  assert.equal(seen.lock.ok, 'Lock Screen sent to “Lab PC”.');
  assert.match(seen['restart-armed'].err, /Choose it again to confirm\.$/);
  assert.equal(seen.restart.ok, 'Restart sent to “Lab PC”.');
  assert.match(other.calls(), /^loginctl lock-session$/m, other.log());
  assert.match(other.calls(), /^systemctl reboot$/m);
  assert.doesNotMatch(desk.calls(), /loginctl lock-session|systemctl reboot/);
  assert.equal(seen.wake.err, '“Lab PC” never told Vemto its network address, so it can\'t be woken from here.');

  await h.stop(app);
  home.remove();
});
