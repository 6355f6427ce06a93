// The stand-in service answers the app's fleet requests through the agents' own fleet
// operations: two real agents of one account, asked over HTTP as the app asks. What the agents
// did is checked where it happened (their files, their stand-in system programs), and a machine
// that is offline, stalled or gone gets the service's words.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

const RPC_LIMIT_MS = 3000;
let root, url, token, alpha, beta;

// An agent in folders of its own, its system programs (power, open) replaced by stand-ins that
// log their calls.
async function machine(name) {
  const env = h.agentFolders(root, name);
  const bin = path.join(root, name, 'bin');
  mkdirSync(bin, { recursive: true });
  env.CALLS = path.join(root, name, 'calls.log');
  for (const prog of ['loginctl', 'systemctl', 'systemd-inhibit', 'xdg-open']) {
    writeFileSync(path.join(bin, prog), `#!/bin/sh\necho "${prog} $*" >> '${env.CALLS}'\n`);
    chmodSync(path.join(bin, prog), 0o755);
  }
  env.PATH = `${bin}:${process.env.PATH}`;
  await h.run(h.AGENT_BIN, ['enroll', '--server', url, '--email', h.ACCOUNT.email, '--name', name,
    '--password-stdin'], { env, input: h.ACCOUNT.password + '\n' });
  const id = JSON.parse(readFileSync(path.join(env.APPDATA, 'Vemto', 'agent.json'), 'utf8')).device_id;
  const m = { name, id, env, home: env.HOME };
  m.agent = await h.runAgent(env, { session: true });  // Beta is stopped below
  return m;
}
const calls = (m) => (existsSync(m.env.CALLS) ? readFileSync(m.env.CALLS, 'utf8') : '');

async function api(method, route, body) {
  const r = await fetch(url + route, {
    method,
    headers: { authorization: `Bearer ${token}`, ...(body ? { 'content-type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: r.status, body: await r.json() };
}
let keys = 0;
const key = () => `test:${process.pid}:${++keys}`;
const byDevice = (results, m) => results.find((r) => r.deviceId === m.id);

before(async () => {
  h.requireBinaries();
  ({ root } = h.tempRoot('fleet'));
  // A short limit, so a stalled agent is given up on quickly.
  const service = h.startProgram(h.SERVICE_BIN, ['--port', '0', '--rpc-limit-ms', String(RPC_LIMIT_MS),
    '--account', h.ACCOUNT.email, h.ACCOUNT.password]);
  [, url] = await h.waitOutput(service, /^(http:\/\/\S+)$/m, 10000, 'zr-test-service');
  token = (await (await fetch(`${url}/api/login`, { method: 'POST',
    body: JSON.stringify({ email: h.ACCOUNT.email, password: h.ACCOUNT.password }) })).json()).token;
  [alpha, beta] = await Promise.all([machine('Alpha'), machine('Beta')]);
});

after(async () => {
  await h.stopAll();
  h.removeRoot(root);
});

test('search, send and search again: the file is where the search finds it', async () => {
  const docs = path.join(alpha.home, 'Documents');
  mkdirSync(docs, { recursive: true });
  writeFileSync(path.join(docs, 'quarterly-plan.txt'), 'the plan, in full\n');

  const first = await api('POST', '/api/fleet/search', { q: ' quarterly ' });
  assert.equal(first.status, 200, JSON.stringify(first.body));
  assert.deepEqual(byDevice(first.body.results, alpha).hits.map((x) => x.path), [path.join(docs, 'quarterly-plan.txt')]);
  assert.equal(byDevice(first.body.results, alpha).name, 'Alpha');
  assert.deepEqual(byDevice(first.body.results, beta).hits, []);

  const k = key();
  const sent = await api('POST', '/api/fleet/send', { from: alpha.id, to: beta.id, path: path.join(docs, 'quarterly-plan.txt'), idempotencyKey: k });
  assert.equal(sent.status, 200, JSON.stringify(sent.body));
  assert.equal(sent.body.name, 'quarterly-plan.txt');
  assert.equal(readFileSync(path.join(beta.home, 'Downloads', 'quarterly-plan.txt'), 'utf8'), 'the plan, in full\n');
  // The app's retry of the same request writes nothing twice.
  const retry = await api('POST', '/api/fleet/send', { from: alpha.id, to: beta.id, path: path.join(docs, 'quarterly-plan.txt'), idempotencyKey: k });
  assert.equal(retry.body.path, sent.body.path);
  assert.deepEqual(readdirSync(path.join(beta.home, 'Downloads')), ['quarterly-plan.txt']);

  const again = await api('POST', '/api/fleet/search', { q: 'quarterly' });
  assert.deepEqual(byDevice(again.body.results, beta).hits.map((x) => x.path), [sent.body.path]);

  const missing = await api('POST', '/api/fleet/send', { from: alpha.id, to: beta.id, path: path.join(docs, 'nope.txt'), idempotencyKey: key() });
  assert.deepEqual(missing, { status: 422, body: { error: 'Couldn\'t fetch it from “Alpha”: not a file' } });
  const short = await api('POST', '/api/fleet/search', { q: 'q' });
  assert.deepEqual(short, { status: 400, body: { error: 'Type at least two characters.' } });
});

test('open, peek, status and power reach the agent and come back in its words', async () => {
  const link = await api('POST', '/api/fleet/throw', { to: beta.id, url: ' https://example.com/fleet ', idempotencyKey: key() });
  assert.deepEqual(link, { status: 200, body: { opened: 'https://example.com/fleet' } });
  assert.match(calls(beta), /^xdg-open https:\/\/example\.com\/fleet$/m);
  const stray = await api('POST', '/api/fleet/throw', { to: beta.id, url: 'notes.txt', idempotencyKey: key() });
  assert.deepEqual(stray, { status: 422, body: { error: 'not a file this machine received' } });
  const keyless = await api('POST', '/api/fleet/throw', { to: beta.id, url: 'https://example.com/' });
  assert.deepEqual(keyless.body, { error: 'idempotencyKey is required for remote side effects' });

  const peek = await api('POST', '/api/fleet/peek', { deviceIds: [alpha.id, 'someone-elses'] });
  assert.deepEqual(peek.body.results, [
    { deviceId: alpha.id, error: 'peek isn\'t supported on this platform yet' },
    { deviceId: 'someone-elses', error: 'That isn\'t one of your computers.' },
  ]);

  const stats = await api('GET', '/api/fleet/stats');
  for (const m of [alpha, beta]) {
    const s = byDevice(stats.body.results, m);
    assert.equal(s.online, true);
    assert.equal(s.host, m.name);
    assert.ok(s.disk.totalBytes > 0 && s.uptimeSecs > 0, JSON.stringify(s));
  }

  assert.equal((await api('POST', '/api/power', { deviceId: beta.id, action: 'lock', idempotencyKey: key() })).status, 200);
  await h.waitOutput(beta.agent, /power action: lock/, 20000, 'beta');
  for (let i = 0; i < 200 && !/loginctl lock-session/.test(calls(beta)); i++) await new Promise((r) => setTimeout(r, 50));
  assert.match(calls(beta), /^loginctl lock-session$/m);
  assert.doesNotMatch(calls(alpha), /loginctl/);
  assert.deepEqual(await api('POST', '/api/power', { deviceId: beta.id, action: 'dance', idempotencyKey: key() }),
    { status: 400, body: { error: 'There is no such power action.' } });
  assert.deepEqual(await api('POST', '/api/power', { deviceId: 'someone-elses', action: 'lock', idempotencyKey: key() }),
    { status: 403, body: { error: 'That isn\'t one of your computers.' } });
  assert.deepEqual(await api('POST', '/api/disconnect', { deviceId: beta.id }), { status: 200, body: { count: 0 } });
});

test('alerts are kept per account', async () => {
  const added = await api('POST', '/api/watches', { deviceId: beta.id, kind: 'offline', threshold: 0 });
  assert.equal(added.status, 200);
  assert.deepEqual((await api('GET', '/api/watches')).body.watches,
    [{ id: added.body.id, deviceId: beta.id, kind: 'offline', threshold: 0 }]);
  assert.equal((await api('POST', '/api/watches', { deviceId: beta.id, kind: 'lunch' })).status, 400);
  assert.equal((await api('POST', '/api/watches', { deviceId: 'someone-elses', kind: 'idle' })).status, 403);
  assert.equal((await api('POST', '/api/watches', { remove: added.body.id })).status, 200);
  assert.deepEqual(await api('POST', '/api/watches', { remove: added.body.id }), { status: 404, body: { error: 'There is no such alert.' } });
  assert.deepEqual((await api('GET', '/api/watches')).body.watches, []);
});

test('a stalled agent, one that goes away mid-request and an offline one get the service\'s words', async () => {
  beta.agent.kill('SIGSTOP');
  const started = Date.now();
  const stalled = await api('POST', '/api/fleet/search', { q: 'quarterly' });
  assert.ok(Date.now() - started >= RPC_LIMIT_MS - 100, JSON.stringify(stalled));
  assert.equal(byDevice(stalled.body.results, beta).error, '“Beta” didn\'t answer in time.');
  assert.equal(byDevice(stalled.body.results, alpha).hits.length, 1);

  const pending = api('POST', '/api/fleet/throw', { to: beta.id, url: 'https://example.com/late', idempotencyKey: key() });
  await new Promise((r) => setTimeout(r, 300));
  beta.agent.kill('SIGKILL');
  assert.deepEqual(await pending, { status: 409, body: { error: '“Beta” went offline before it answered.' } });

  assert.deepEqual(await api('POST', '/api/fleet/throw', { to: beta.id, url: 'https://example.com/', idempotencyKey: key() }),
    { status: 409, body: { error: '“Beta” is offline.' } });
  assert.equal(byDevice((await api('GET', '/api/fleet/stats')).body.results, beta).online, false);
  assert.equal(byDevice((await api('POST', '/api/fleet/search', { q: 'quarterly' })).body.results, beta), undefined);

  // Waking it needs its network address and an awake machine of the account on its network.
  assert.deepEqual(await api('POST', '/api/wake', { deviceId: alpha.id, idempotencyKey: key() }),
    { status: 409, body: { error: '“Alpha” is already awake.' } });
  const setNet = (m, net) => fetch(`${url}/api/test/net`, { method: 'POST', body: JSON.stringify({ deviceId: m.id, net }) });
  await setNet(beta, { lan: '', mac: '' });
  assert.deepEqual((await api('POST', '/api/wake', { deviceId: beta.id, idempotencyKey: key() })).body,
    { error: '“Beta” never told Vemto its network address, so it can\'t be woken from here.' });
  await setNet(beta, { lan: '10.9.8', mac: '02:00:00:00:00:01' });
  await setNet(alpha, { lan: '10.9.7', mac: '02:00:00:00:00:02' });
  assert.deepEqual((await api('POST', '/api/wake', { deviceId: beta.id, idempotencyKey: key() })).body,
    { error: 'None of your other computers is awake on “Beta”\'s network to send the wake-up.' });
});

// The magic packet goes to the broadcast addresses of whatever network the machine has: only
// where loopback is all there is (the suite's private network) does nothing leave the machine,
// and there the agent itself finds no network to send it on.
const onlyLoopback = !readFileSync('/proc/net/route', 'utf8').split('\n').slice(1).some((l) => l.trim());
test('wake is handed to an awake machine of the same network', { skip: !onlyLoopback && 'this machine has a network' }, async () => {
  const setNet = (m, net) => fetch(`${url}/api/test/net`, { method: 'POST', body: JSON.stringify({ deviceId: m.id, net }) });
  await setNet(beta, { lan: '10.9.8', mac: '02-00-00-00-00-01' });
  await setNet(alpha, { lan: '10.9.8', mac: '' });
  const from = alpha.agent.output.length;
  const woke = await api('POST', '/api/wake', { deviceId: beta.id, idempotencyKey: key() });
  assert.deepEqual(woke, { status: 422, body: { error: 'no magic packet could be sent' } });
  assert.match(alpha.agent.output.slice(from), /side effect wake key/);
});
