// Start-up of the main mode in temporary folders with the file credential store: the session's
// token leaves app.json, the unattended agent starts exactly when signed in or enrolled, and a
// second start only brings the first window forward.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, test } from 'node:test';
import * as h from './harness.mjs';

after(() => h.stopAll());
// A failed test must not leave its window behind for the next one to find.
afterEach(() => h.stopAll());

function setUp(name, { appJson, agentJson, store = 'file' } = {}) {
  const home = h.tempHome(name);
  const app = h.appWithFakeAgent(home.root);
  const vemtoDir = path.join(home.env.APPDATA, 'Vemto');
  mkdirSync(vemtoDir, { recursive: true, mode: 0o700 });
  if (appJson) writeFileSync(path.join(vemtoDir, 'app.json'), JSON.stringify(appJson));
  if (agentJson) writeFileSync(path.join(vemtoDir, 'agent.json'), JSON.stringify(agentJson));
  const storeFile = path.join(home.root, 'credential');
  const record = path.join(home.root, 'agent-record.jsonl');
  const env = {
    ...home.env,
    VEMTO_TEST_CREDENTIAL_FILE: store === 'refuse' ? 'refuse' : storeFile,
    FAKE_AGENT_RECORD: record,
  };
  return { home, app, vemtoDir, storeFile, record, env };
}

async function startMain(s) {
  const app = h.startApp([], s.env, s.app);
  await h.waitOutput(app, /trace: main window built/);
  return app;
}

test('a signed-in start moves the token into the store and starts the agent once', async () => {
  const s = setUp('signed-in', { appJson: { email: 'ann@example.com', machine_name: 'desk', token: 'T0KEN' } });
  const app = await startMain(s);
  assert.match(app.output, /trace: session email=ann@example.com token=present/);
  const pid = Number(app.output.match(/trace: main pid (\d+)/)[1]);
  await h.waitOutput(app, /trace: agent started/);
  // The agent writes its record as it starts; it runs on after that.
  for (let i = 0; i < 100 && h.agentRecords(s.record).length === 0; i++) await new Promise((r) => setTimeout(r, 50));
  const records = h.agentRecords(s.record);
  assert.equal(records.length, 1);
  const [rec] = records;
  assert.deepEqual(rec.argv, ['run']);
  assert.equal(rec.env.ZR_APP_VERSION, '0.14.6');
  assert.equal(rec.env.ZR_APP_BUILD, '202608082011');
  assert.equal(rec.env.ZR_PARENT_PID, String(pid));
  assert.equal(rec.stdin_is_pipe, true);
  assert.equal(readFileSync(s.storeFile, 'utf8'), 'T0KEN');
  assert.equal(statSync(s.storeFile).mode & 0o777, 0o600);
  assert.deepEqual(JSON.parse(readFileSync(path.join(s.vemtoDir, 'app.json'), 'utf8')),
    { email: 'ann@example.com', machine_name: 'desk' });
  await h.stop(app);
  s.home.remove();
});

test('a store that refuses: the token is dropped and app.json has none either', async () => {
  const s = setUp('refused', { appJson: { email: 'ann@example.com', machine_name: 'desk', token: 'T0KEN' }, store: 'refuse' });
  const app = await startMain(s);
  assert.match(app.output, /trace: session email=ann@example.com token=none/);
  assert.doesNotMatch(readFileSync(path.join(s.vemtoDir, 'app.json'), 'utf8'), /T0KEN/);
  await h.stop(app);
  s.home.remove();
});

test('an enrolled PC that is signed out starts the agent; a PC with neither starts none', async () => {
  const enrolled = setUp('enrolled', { agentJson: { signaling_url: 'wss://x/ws', device_id: 'd1', key: 'k', name: 'desk' } });
  const neither = setUp('neither', { appJson: { email: '', machine_name: '' } });
  const [a, b] = await Promise.all([startMain(enrolled), startMain(neither)]);
  await h.waitOutput(a, /trace: agent started/);
  assert.doesNotMatch(b.output, /agent started|agent not started/);
  assert.equal(existsSync(neither.record), false);
  await Promise.all([h.stop(a), h.stop(b)]);
  enrolled.home.remove();
  neither.home.remove();
});

test('without zr-agent beside the app nothing is looked up elsewhere', async () => {
  const s = setUp('no-agent', { appJson: { email: 'ann@example.com', machine_name: 'desk' } });
  const app = h.startApp([], s.env, h.appAlone(s.home.root));  // no zr-agent in its folder
  await h.waitOutput(app, /trace: agent not started: couldn't start zr-agent: it is not in the app's folder/);
  await h.stop(app);
  s.home.remove();
});

test('a second start shows the first window and exits 0', async () => {
  const s = setUp('second', {});
  const first = await startMain(s);
  await h.closeWindow(h.MAIN_TITLE, s.env);
  await h.waitOutput(first, /trace: window hidden/);
  const second = h.startApp([], s.env, s.app);
  const { code } = await second.exited;
  assert.equal(code, 0, second.output);
  assert.match(second.output, /trace: another instance runs/);
  await h.waitOutput(first, /trace: window shown/);
  await h.stop(first);
  s.home.remove();
});
