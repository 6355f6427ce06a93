// Runs vemto-app under the suite's Xvfb screen, each run on its own session bus and in its own
// temporary folders. Every process started here is ended by stopAll(); an exit hook kills what
// is left.
import { spawn, execFile } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';

// The test flavour, with the real zr-agent beside it as an install places it.
export const APP_BIN = process.env.VEMTO_APP_BIN;
export const MAIN_TITLE = 'Vemto (test build)';
export const CLOSE_WINDOW_BIN = process.env.VEMTO_CLOSE_WINDOW_BIN;
export const FIXTURES = path.join(path.dirname(new URL(import.meta.url).pathname), 'fixtures');

// The real page with a probe added at its end: the plan it follows as window[planName], the
// probe's shared helpers, then fixtures/<probe>.js. Written into dir; returns its path.
export function pageWithProbe(dir, probe, planName, plan) {
  const page = path.join(dir, `${probe}.html`);
  const scripts = ['probe-kit.js', `${probe}.js`].map((f) => readFileSync(path.join(FIXTURES, f), 'utf8')).join('\n');
  const ui = readFileSync(path.join(FIXTURES, '..', '..', '..', 'ui', 'index.html'), 'utf8');
  writeFileSync(page, ui.replace('</body>', `<script>window[${JSON.stringify(planName)}] = ${JSON.stringify(plan)};\n${scripts}</script></body>`));
  return page;
}

const groups = new Set();
process.on('exit', () => {
  for (const pid of groups) try { process.kill(-pid, 'SIGKILL'); } catch { /* gone */ }
});

// HOME and the XDG folders of one app run, below a fresh temporary folder.
export function tempHome(name) {
  const root = mkdtempSync(path.join(tmpdir(), `vemto-app-${name}-`));
  const env = {
    HOME: path.join(root, 'home'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_RUNTIME_DIR: path.join(root, 'run'),
    APPDATA: path.join(root, 'appdata'),
    TMPDIR: path.join(root, 'tmp'),
  };
  for (const d of Object.values(env)) mkdirSync(d, { recursive: true, mode: 0o700 });
  // The file store: no test reaches for a keyring unless it asks for one.
  env.VEMTO_TEST_CREDENTIAL_FILE = path.join(root, 'credential');
  // A helper the app's bus started (the accessibility bus puts its socket in the runtime folder)
  // can still be writing there as the app ends: a removal that meets a new entry tries again.
  const remove = () => rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  return { root, env, remove };
}

// Starts the app on a private session bus; its output collects in app.output.
// With `watcher`, a fake StatusNotifierWatcher runs on the same bus (the tray takes it up
// whenever it appears), and the bus address
// is printed as "bus <address>".
export function startApp(args, env, appBin = APP_BIN, watcher = null) {
  const command = watcher
    ? ['--', 'sh', '-c', 'echo "bus $DBUS_SESSION_BUS_ADDRESS"; "$0" & exec "$@"', watcher, appBin, ...args]
    : ['--', appBin, ...args];
  const child = spawn('dbus-run-session', command, {
    // A slow start on a loaded machine must not become the recovery prompt; the recovery test
    // sets the real five seconds.
    env: { ...process.env, NO_AT_BRIDGE: '1', VEMTO_TEST_TRACE: '1', VEMTO_TEST_STARTUP_MS: '60000', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  groups.add(child.pid);
  child.output = '';
  // When each piece of output arrived: [length of the output after it, ms].
  child.stamps = [];
  const collect = (d) => {
    child.output += d.toString();
    child.stamps.push([child.output.length, performance.now()]);
  };
  child.stdout.on('data', collect);
  child.stderr.on('data', collect);
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    groups.delete(child.pid);
    releaseOutput(child);
    resolve({ code, signal });
  }));
  return child;
}

// A service the app's bus started (the accessibility bus) can outlive the app holding its
// output pipes open; once the app is gone they must not keep the test process alive. What is
// still in them is read as long as the test runs.
export function releaseOutput(child) {
  for (const s of [child.stdin, child.stdout, child.stderr]) s?.unref?.();
}

// Ends the app's process group and waits until none of it is left: the bus wrapper that leads
// the group can be gone while the app under it is still dying with its instance lock held, and
// an app started in the same folders then finds "another instance" and ends.
export async function stop(child) {
  try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
  const result = await child.exited;
  for (let i = 0; i < 200 && liveMembers(child.pid) > 0; i++) await new Promise((r) => setTimeout(r, 25));
  return result;
}

// Members of process group `pgid` that have not yet ended (a zombie has closed its files).
function liveMembers(pgid) {
  let n = 0;
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    let stat;
    try { stat = readFileSync(`/proc/${pid}/stat`, 'utf8'); } catch { continue; }
    const [state, , pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(pgrp) === pgid && state !== 'Z' && state !== 'X') n++;
  }
  return n;
}

export async function stopAll() {
  for (const pid of [...groups]) try { process.kill(-pid, 'SIGKILL'); } catch { /* gone */ }
}

// Resolves with the match once the output matches re; fails when the app ends first or after
// timeoutMs.
export function waitOutput(child, re, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    let done = false;
    const check = () => {
      const m = child.output.match(re);
      if (m && !done) { done = true; cleanup(); resolve(m); }
    };
    const onExit = () => setImmediate(() => {
      check();
      if (!done) { done = true; cleanup(); reject(new Error(`app ended before ${re}:\n${child.output}`)); }
    });
    const timer = setTimeout(() => {
      if (!done) { done = true; cleanup(); reject(new Error(`no ${re} within ${timeoutMs} ms:\n${child.output}`)); }
    }, timeoutMs);
    const cleanup = () => {
      clearTimeout(timer);
      child.stdout.off('data', check);
      child.stderr.off('data', check);
      child.off('exit', onExit);
    };
    child.stdout.on('data', check);
    child.stderr.on('data', check);
    child.on('exit', onExit);
    check();
  });
}

// When the app's output that first matches `re` arrived (ms, performance.now()).
export function arrival(child, re) {
  const m = re.exec(child.output);
  if (!m) return undefined;
  const end = m.index + m[0].length;
  return child.stamps.find(([length]) => length >= end)[1];
}

// Asks the window titled `title` to close, as a window manager's close button does.
export function closeWindow(title, env = {}) {
  return new Promise((resolve, reject) => {
    execFile(CLOSE_WINDOW_BIN, [title, '20'], { env: { ...process.env, ...env } }, (err) => (err ? reject(err) : resolve()));
  });
}

// A loopback HTTP server answering every path with `html`.
export async function servePage(html) {
  let onRequest = () => {};
  const server = http.createServer((req, res) => {
    onRequest(req);
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  // A test that fails before close() must not keep the runner alive.
  server.unref();
  return {
    url: `http://127.0.0.1:${server.address().port}/index.html`,
    close: () => server.close(),
    set onRequest(f) { onRequest = f; },
  };
}

// A copy of the app with the fake agent beside it as "zr-agent"; returns the copy's path.
export function appWithFakeAgent(root) {
  const bin = path.join(root, 'bin');
  mkdirSync(bin, { recursive: true });
  copyFileSync(APP_BIN, path.join(bin, 'vemto-app'));
  copyFileSync(process.env.VEMTO_FAKE_AGENT_BIN, path.join(bin, 'zr-agent'));
  chmodSync(path.join(bin, 'vemto-app'), 0o755);
  chmodSync(path.join(bin, 'zr-agent'), 0o755);
  return path.join(bin, 'vemto-app');
}

// A copy of the app alone in a folder of its own (no zr-agent beside it); returns its path.
export function appAlone(root) {
  const bin = path.join(root, 'alone');
  mkdirSync(bin, { recursive: true });
  copyFileSync(APP_BIN, path.join(bin, 'vemto-app'));
  chmodSync(path.join(bin, 'vemto-app'), 0o755);
  return path.join(bin, 'vemto-app');
}

// Writes the app's saved state (app.json) into `home`, as a signed-in app left it.
export function saveAppState(home, state = { email: 'ann@example.com', machine_name: 'desk' }) {
  const dir = path.join(home.env.APPDATA, 'Vemto');
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(dir, 'app.json'), JSON.stringify(state));
}

// The fake agent's records, one object per start.
export function agentRecords(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
}
