// The self-update through the real app: the (fake) agent's ZR_UPDATE_NOW line, a signed envelope
// and the test installer served by the stand-in service. A good release starts the installer with
// its three switches and the app ends with 0 about 400 ms later; a release whose download does not
// match its checksum is one sentence on standard error, nothing runs and the app stays.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, sign } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import * as h from './harness.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const source = path.resolve(here, '../../..');
const KEY = readFileSync(path.join(source, 'testing/update_key/test_private.pem'), 'utf8');
const APP_BUILD = BigInt(readFileSync(path.join(source, 'app/src/base/build_settings.hpp'), 'utf8')
  .match(/APP_BUILD = (\d+)ULL/)[1]);
const INSTALLER = readFileSync(process.env.VEMTO_TEST_INSTALLER_BIN);

let service, origin, downloads;
before(async () => {
  downloads = mkdtempSync(path.join(tmpdir(), 'vemto-update-downloads-'));
  service = spawn(process.env.ZR_TEST_SERVICE_BIN, ['--static', '/downloads/', downloads],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  origin = await new Promise((resolve, reject) => {
    let out = '';
    service.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.split('\n')[0].trim());
    });
    service.on('exit', () => reject(new Error('the stand-in service ended')));
  });
});
after(() => {
  service?.kill();
  if (downloads) rmSync(downloads, { recursive: true, force: true });
  return h.stopAll();
});
afterEach(() => h.stopAll());

// Publishes `body` as the installer under a manifest signed with the test key, naming `digestOf`'s SHA-256.
function publish(body, digestOf = body) {
  const manifest = JSON.stringify({ win: {
    build: Number(APP_BUILD + 1n),
    url: '/downloads/Vemto-Setup.exe',
    sha256: createHash('sha256').update(digestOf).digest('hex'),
  } });
  const signature = sign(null, Buffer.from(manifest), KEY);
  writeFileSync(path.join(downloads, 'latest-envelope.json'), JSON.stringify({
    schema: 2, payload: Buffer.from(manifest).toString('base64'), signature: signature.toString('base64'),
  }));
  writeFileSync(path.join(downloads, 'Vemto-Setup.exe'), body);
}

// The app with the fake agent as its unattended agent, which asks for an update once the app runs.
function startApp(name) {
  const home = h.tempHome(name);
  const bin = h.appWithFakeAgent(home.root);
  h.saveAppState(home);
  const record = path.join(home.root, 'installer.jsonl');
  const marker = path.join(home.root, 'installer-ran');
  const app = h.startApp([], {
    ...home.env,
    VEMTO_TEST_ORIGIN: origin,
    FAKE_AGENT_SCRIPT: 'print ZR_UPDATE_NOW\nawait-eof',
    VEMTO_TEST_INSTALLER_RECORD: record,
    VEMTO_TEST_INSTALLER_MARKER: marker,
  }, bin);
  let exitedAt = null;
  app.on('exit', () => { exitedAt = Date.now(); });
  return { home, app, record, marker, exitedAt: () => exitedAt };
}

test('a signed release starts the installer with its switches; the app ends with 0 about 400 ms later', async () => {
  publish(INSTALLER);
  const s = startApp('update-good');
  const { code } = await s.app.exited;
  // What the app started and left behind (its agent) ends with its process group.
  try { process.kill(-s.app.pid, 'SIGKILL'); } catch { /* gone */ }
  assert.equal(code, 0, s.app.output);
  assert.ok(existsSync(s.marker), s.app.output);
  const rec = JSON.parse(readFileSync(s.record, 'utf8').trim());
  assert.deepEqual(rec.args, ['/VERYSILENT', '/SUPPRESSMSGBOXES', '/NORESTART']);
  assert.equal(rec.own_session, true);
  const gap = s.exitedAt() - rec.at_ns / 1e6;
  console.log(`# the app ended ${gap.toFixed(0)} ms after the installer started`);
  // 400 ms of grace, plus the session bus's teardown on a loaded machine.
  assert.ok(gap >= 350 && gap < 5000, `the app ended ${gap} ms after the installer started`);
  s.home.remove();
});

test('a download that does not match its checksum is one sentence; nothing runs and the app stays', async () => {
  publish(Buffer.concat([INSTALLER, Buffer.from('x')]), INSTALLER);
  const s = startApp('update-bad');
  await h.waitOutput(s.app, /Vemto: update failed: the download does not match the published checksum/, 60000);
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(s.app.exitCode, null, s.app.output);
  assert.equal(existsSync(s.marker), false);
  assert.equal((s.app.output.match(/Vemto: update failed/g) || []).length, 1, s.app.output);
  await h.stop(s.app);
  s.home.remove();
});
