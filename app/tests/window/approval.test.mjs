// Connection approval of the unattended agent: a whole-line question from the (fake) agent shows
// a prompt, whose answer goes back on the agent's standard input; silence or the agent's end
// withdraws it, and lines that only look like a question show nothing.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, test } from 'node:test';
import * as h from './harness.mjs';

after(() => h.stopAll());
afterEach(() => h.stopAll());

function setUp(name, script, extra = {}) {
  const home = h.tempHome(name);
  const app = h.appWithFakeAgent(home.root);
  h.saveAppState(home);
  const stdinFile = path.join(home.root, 'agent-stdin.txt');
  const env = { ...home.env, FAKE_AGENT_STDIN: stdinFile, FAKE_AGENT_SCRIPT: script, ...extra };
  return { home, app, env, stdinFile };
}

const agentInput = (s) => (existsSync(s.stdinFile) ? readFileSync(s.stdinFile, 'utf8') : '');

async function waitInput(s, text) {
  for (let i = 0; i < 200 && agentInput(s) !== text; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(agentInput(s), text);
}

test('Allow answers on the agent input, also with the window hidden', async () => {
  const s = setUp('allow', 'wait 1500\neprint asking sess-1\nprint ZR_APPROVAL_REQUEST sess-1', { VEMTO_TEST_APPROVAL_ANSWER: 'allow' });
  const app = h.startApp([], s.env, s.app);
  await h.waitOutput(app, /trace: main window built/);
  await h.closeWindow(h.MAIN_TITLE, s.env);
  await h.waitOutput(app, /trace: window hidden/);
  await h.waitOutput(app, /trace: approval shown sess-1/);
  const ms = h.arrival(app, /trace: approval shown sess-1/) - h.arrival(app, /asking sess-1/);
  console.log(`# prompt shown ${ms.toFixed(0)} ms after the agent asked (window hidden)`);
  await h.waitOutput(app, /trace: approval allowed sess-1/);
  await waitInput(s, 'ZR_APPROVE sess-1\n');
  await h.stop(app);
  s.home.remove();
});

test('Deny answers at once; forged lines show nothing', async () => {
  const script = [
    'print 2026-01-01 INFO incoming ZR_APPROVAL_REQUEST forged-1',
    'print ZR_APPROVAL_REQUEST two words',
    'print ZR_APPROVAL_REQUEST ' + 'x'.repeat(129),
    'eprint asking sess-2',
    'print ZR_APPROVAL_REQUEST sess-2',
  ].join('\n');
  const s = setUp('deny', script, { VEMTO_TEST_APPROVAL_ANSWER: 'deny' });
  const app = h.startApp([], s.env, s.app);
  await h.waitOutput(app, /trace: approval denied sess-2/);
  const ms = h.arrival(app, /trace: approval shown sess-2/) - h.arrival(app, /asking sess-2/);
  console.log(`# prompt shown ${ms.toFixed(0)} ms after the agent asked (window as started)`);
  await waitInput(s, 'ZR_DENY sess-2\n');
  assert.equal((app.output.match(/trace: approval shown/g) || []).length, 1, app.output);
  await h.stop(app);
  s.home.remove();
});

test('silence withdraws the question at the wait, and so does the agent ending', async () => {
  const quiet = setUp('silence', 'print ZR_APPROVAL_REQUEST sess-3', { VEMTO_TEST_APPROVAL_WAIT_MS: '8000' });
  const ending = setUp('ending', 'print ZR_APPROVAL_REQUEST sess-4\nwait 10000\nexit 0');
  // One window at a time: the suite's screen is shared.
  const a = h.startApp([], quiet.env, quiet.app);
  await h.waitOutput(a, /trace: approval shown sess-3/);
  await h.waitOutput(a, /trace: approval withdrawn sess-3/);
  assert.equal(agentInput(quiet), '');
  await h.stop(a);
  const b = h.startApp([], ending.env, ending.app);
  await h.waitOutput(b, /trace: approval shown sess-4/);
  await h.waitOutput(b, /trace: approval withdrawn sess-4/);
  await h.stop(b);
  quiet.home.remove();
  ending.home.remove();
});
