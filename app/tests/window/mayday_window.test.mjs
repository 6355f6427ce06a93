// Quit and close of the real window while Quick Support runs, with the fake agent as the
// "mayday" child: the safe stop, its confirmation, an agent that ends unconfirmed and one that
// never answers.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, test } from 'node:test';
import * as h from './harness.mjs';

after(() => h.stopAll());
afterEach(() => h.stopAll());

const STOPPING = 'eval window.__zrMaydayStoppingForQuit&&window.__zrMaydayStoppingForQuit()';
const FAILED = 'eval window.__zrMaydayStopFailed&&window.__zrMaydayStopFailed()';
const RETIRED = 'eval window.__zrMaydayCredentialRetired&&window.__zrMaydayCredentialRetired()';

function gdbus(bus, args) {
  return new Promise((resolve, reject) => {
    execFile('gdbus', ['call', '--address', bus, ...args], (err, out, errOut) => (err ? reject(new Error(errOut || err.message)) : resolve(out)));
  });
}

// The app (beside the fake agent) with a page that starts Quick Support; `script` is what the
// fake "mayday" agent plays.
async function startRun(name, script, { tray = false } = {}) {
  const home = h.tempHome(name);
  const bin = h.appWithFakeAgent(home.root);
  const input = path.join(home.root, 'mayday-input.txt');
  const env = {
    ...home.env,
    VEMTO_TEST_PAGE: path.join(h.FIXTURES, 'mayday-start.html'),
    FAKE_MAYDAY_SCRIPT: script.join('\n'),
    FAKE_MAYDAY_INPUT: input,
  };
  const app = h.startApp([], env, bin, tray ? process.env.VEMTO_FAKE_SN_WATCHER_BIN : null);
  await h.waitOutput(app, /trace: main window built/, 60000);
  await h.waitOutput(app, /trace: queued request \{"id":1,"cmd":"startMayday"/, 60000);
  await h.waitOutput(app, /trace: eval window\.__zrReply&&window\.__zrReply\("\{\\"id\\":1,\\"ok\\":true/, 60000);
  const inputLines = () => (existsSync(input) ? readFileSync(input, 'utf8').split('\n').filter(Boolean) : []);
  return { home, app, env, inputLines };
}

async function quitFromTray(app) {
  const bus = (await h.waitOutput(app, /^bus (\S+)$/m))[1];
  const [, name, itemPath] = await h.waitOutput(app, /^item (\S+) (\S+)$/m, 60000);
  const menuReply = await gdbus(bus, ['--dest', name, '--object-path', itemPath, '--method',
    'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Menu']);
  const menuPath = menuReply.match(/objectpath '([^']+)'/)[1];
  const layout = await gdbus(bus, ['--dest', name, '--object-path', menuPath, '--method',
    'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]']);
  const id = Number(layout.match(/\((\d+), \{[^}]*'label': <'Quit Vemto'>/)[1]);
  await gdbus(bus, ['--dest', name, '--object-path', menuPath, '--method',
    'com.canonical.dbusmenu.Event', String(id), 'clicked', '<0>', '0']);
}

const after_ = (output, first, second) => output.indexOf(first) >= 0 && output.indexOf(second) > output.indexOf(first);

test('closing during a run stops it safely and hides the window once the agent confirms', async () => {
  const r = await startRun('close', ['await ZR_MAYDAY_REVOKE', 'wait 300', 'print ZR_MAYDAY_REVOKED', 'await-eof']);
  const shownBefore = r.app.output.length;
  await h.closeWindow(h.MAIN_TITLE, r.env);
  await h.waitOutput(r.app, new RegExp(STOPPING.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  await h.waitOutput(r.app, /trace: window hidden/, 30000);
  const tail = r.app.output.slice(shownBefore);
  assert.ok(after_(tail, STOPPING, RETIRED), tail);
  assert.ok(after_(tail, RETIRED, 'trace: window hidden'), tail);
  assert.deepEqual(r.inputLines(), ['ZR_MAYDAY_REVOKE']);
  await h.stop(r.app);
  r.home.remove();
});

test('an agent that ends without confirming brings StopFailed and the window stays', async () => {
  const r = await startRun('unconfirmed', ['await ZR_MAYDAY_REVOKE', 'exit 0']);
  const from = r.app.output.length;
  await h.closeWindow(h.MAIN_TITLE, r.env);
  await h.waitOutput(r.app, new RegExp(FAILED.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), 30000);
  const tail = r.app.output.slice(from);
  assert.ok(after_(tail, STOPPING, FAILED), tail);
  assert.doesNotMatch(tail, /trace: window hidden/);
  await h.stop(r.app);
  r.home.remove();
});

test('quitting exits 0 after the confirmed revoke', async () => {
  const r = await startRun('quit', ['await ZR_MAYDAY_REVOKE', 'wait 300', 'print ZR_MAYDAY_REVOKED', 'await-eof'], { tray: true });
  await quitFromTray(r.app);
  const { code } = await r.app.exited;
  assert.equal(code, 0, r.app.output);
  assert.ok(after_(r.app.output, STOPPING, 'trace: exit'), r.app.output);
  assert.deepEqual(r.inputLines(), ['ZR_MAYDAY_REVOKE']);
  r.home.remove();
});

test('an agent that never confirms still lets quit end, after the 15 s bound', async () => {
  const r = await startRun('never', ['await ZR_MAYDAY_REVOKE', 'await-eof', 'print ZR_MAYDAY_REVOKED'], { tray: true });
  const started = Date.now();
  await quitFromTray(r.app);
  const { code } = await r.app.exited;
  const waited = Date.now() - started;
  assert.equal(code, 0, r.app.output);
  assert.ok(waited >= 14000, `quit ended after ${waited} ms, before the bound`);
  assert.deepEqual(r.inputLines(), ['ZR_MAYDAY_REVOKE']);
  r.home.remove();
});
