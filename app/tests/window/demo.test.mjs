// scripts/demo --app on the build under test: everything comes up in folders of its own, and
// Ctrl-C leaves nothing behind, neither in the temporary folder nor in the home folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

const DEMO = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../../scripts/demo');

// The demo with a home and a temporary folder of the test's; its output collects in `output`.
function demo(args) {
  const root = mkdtempSync(path.join(tmpdir(), 'vemto-demo-test-'));
  const home = path.join(root, 'home'), tmp = path.join(root, 'tmp');
  const run = path.join(root, 'run');
  mkdirSync(home);
  mkdirSync(tmp);
  mkdirSync(run, { mode: 0o700 });
  // The session bus is the desktop's, not the demo's: its helpers (the accessibility bus) keep
  // their sockets in the session's runtime folder.
  const child = spawn('dbus-run-session', ['--', DEMO, ...args], {
    env: { ...process.env, HOME: home, TMPDIR: tmp, XDG_RUNTIME_DIR: run, ZR_DEMO_PREBUILT: '1', XAUTHORITY: '' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  return { child, home, tmp, remove: () => rmSync(root, { recursive: true, force: true }) };
}
const until = async (pred, ms, what) => {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error(`no ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
};

test('--app --check brings up the service, the demo PC, the app and its agent', async () => {
  const d = demo(['--app', '--check']);
  const { code } = await d.child.exited;
  assert.equal(code, 0, d.child.output);
  assert.match(d.child.output, /demo: app .* signed in as demo@vemto\.example, this PC is \S+/);
  assert.match(d.child.output, /demo: the app is up/);
  assert.deepEqual(readdirSync(d.tmp), []);
  assert.deepEqual(readdirSync(d.home), []);
  d.remove();
});

test('Ctrl-C leaves no demo folder and nothing in the home folder', async () => {
  const d = demo(['--app']);
  await until(() => /demo: running/.test(d.child.output) || d.child.exitCode !== null, 240000, 'running demo');
  assert.match(d.child.output, /demo: running/);
  assert.equal(readdirSync(d.tmp).filter((n) => n.startsWith('zr-demo.')).length, 1);
  // The interrupt reaches the demo script itself, as a terminal's Ctrl-C does.
  const script = readdirSync('/proc').filter((p) => /^\d+$/.test(p)).find((p) => {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === d.child.pid &&
        readFileSync(`/proc/${p}/cmdline`, 'utf8').includes(DEMO);
    } catch { return false; }
  });
  assert.ok(script, 'the demo script');
  process.kill(Number(script), 'SIGINT');
  await d.child.exited;
  assert.deepEqual(readdirSync(d.tmp), []);
  assert.deepEqual(readdirSync(d.home), []);
  d.remove();
});
