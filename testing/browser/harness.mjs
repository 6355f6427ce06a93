// Shared set-up of the browser tests: temporary folders, the stand-in service, an enrolled agent,
// a private Xvfb screen and headless Chromium. Every process started here is ended by
// stopAll(), which each test runs in its `after` hook; an exit hook kills what is left.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const AGENT_BIN = process.env.ZR_AGENT_BIN;
export const SERVICE_BIN = process.env.ZR_TEST_SERVICE_BIN;
const CHROMIUM = process.env.ZR_CHROMIUM || '/usr/bin/chromium';
// This machine's network is closed: without these Chromium keeps dialling out at start.
const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--autoplay-policy=no-user-gesture-required',
  // Loopback is the only interface in the tests' network namespace: without both of these
  // Chromium gathers no candidate there and never starts its ICE checks.
  '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
];
const STOP_GRACE_MS = 3000;  // a SIGTERM'd agent ends its sessions and flushes its log first

const children = new Set();
const browsers = new Set();
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
});

export function requireBinaries() {
  if (!AGENT_BIN || !SERVICE_BIN) throw new Error('ZR_AGENT_BIN and ZR_TEST_SERVICE_BIN must be set');
}

// A fresh folder under TMPDIR with an agent's home and configuration folders inside.
export function tempRoot(name) {
  const root = mkdtempSync(path.join(tmpdir(), `zr-browser-${name}-`));
  return { root, env: agentFolders(root, 'agent') };
}

// HOME, APPDATA and XDG_CONFIG_HOME of one more agent, below root/name.
export function agentFolders(root, name) {
  const env = {
    HOME: path.join(root, name, 'home'),
    APPDATA: path.join(root, name, 'appdata'),
    XDG_CONFIG_HOME: path.join(root, name, 'config'),
  };
  for (const d of Object.values(env)) mkdirSync(d, { recursive: true, mode: 0o700 });
  return env;
}

function start(cmd, args, options = {}) {
  const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  children.add(child);
  child.output = '';
  const collect = (d) => { child.output += d.toString(); };
  child.stdout?.on('data', collect);
  child.stderr?.on('data', collect);
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    children.delete(child);
    resolve({ code, signal });
  }));
  child.on('error', (e) => { child.output += `spawn error: ${e.message}\n`; });
  return child;
}

// A long-running program with the given environment added; ended by stopAll().
export function startProgram(cmd, args, env = {}) {
  return start(cmd, args, { env: { ...process.env, ...env } });
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), STOP_GRACE_MS);
  await child.exited;
  clearTimeout(timer);
}

// Resolves once the child's output matches re; fails when it exits first or after timeoutMs.
export function waitOutput(child, re, timeoutMs, what) {
  return new Promise((resolve, reject) => {
    const check = () => {
      const m = child.output.match(re);
      if (m) { done(); resolve(m); }
    };
    const onExit = () => { done(); reject(new Error(`${what}: process ended before ${re}\n${child.output}`)); };
    const timer = setTimeout(() => { done(); reject(new Error(`${what}: no ${re} after ${timeoutMs} ms\n${child.output}`)); }, timeoutMs);
    function done() {
      clearTimeout(timer);
      child.stdout?.off('data', check);
      child.stderr?.off('data', check);
      child.off('exit', onExit);
    }
    child.stdout?.on('data', check);
    child.stderr?.on('data', check);
    child.on('exit', onExit);
    check();
  });
}

export const ACCOUNT = { email: 'browser@vemto.example', password: 'browser-test-password' };

// The stand-in service on a free port; resolves to { child, url }.
export async function startService(env) {
  const child = start(SERVICE_BIN, ['--port', '0', '--account', ACCOUNT.email, ACCOUNT.password], {
    env: { ...process.env, ...env },
  });
  const [, url] = await waitOutput(child, /^(http:\/\/\S+)$/m, 10000, 'zr-test-service');
  return { child, url };
}

// A private Xvfb screen, so a test can paint it without touching other tests' displays.
export async function startXvfb(size = '800x600x24') {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', size, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  children.add(child);
  child.output = '';
  child.stderr.on('data', (d) => { child.output += d.toString(); });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    children.delete(child);
    resolve({ code, signal });
  }));
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start\n${child.output}`)), 10000);
    child.stdio[3].on('data', (d) => {
      text += d.toString();
      if (text.includes('\n')) { clearTimeout(timer); resolve(':' + text.trim()); }
    });
    child.on('exit', () => { clearTimeout(timer); reject(new Error(`Xvfb ended\n${child.output}`)); });
  });
  return { child, display };
}

// Runs a short command to its end; rejects on a non-zero exit.
export async function run(cmd, args, { env = {}, input = null, timeoutMs = 30000 } = {}) {
  const child = start(cmd, args, { env: { ...process.env, ...env } });
  if (input !== null) child.stdin.end(input); else child.stdin.end();
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  const { code, signal } = await child.exited;
  clearTimeout(timer);
  if (code !== 0) throw new Error(`${path.basename(cmd)} ${args.join(' ')}: exit ${code ?? signal}\n${child.output}`);
  return child.output;
}

// Enrolls an agent with the service under the test's own APPDATA; returns its device id.
export async function enrollAgent(url, env) {
  await run(AGENT_BIN, ['enroll', '--server', url, '--email', ACCOUNT.email, '--name', 'Browser test PC',
    '--password-stdin'], { env, input: ACCOUNT.password + '\n' });
  const config = JSON.parse(readFileSync(path.join(env.APPDATA, 'Vemto', 'agent.json'), 'utf8'));
  if (!config.device_id) throw new Error('agent.json has no device_id');
  return config.device_id;
}

// Runs the enrolled agent until it is registered with the service. `session`: in a session of
// its own, so that a SIGSTOP holds: the kernel sends SIGCONT to the stopped members of a process
// group that an exit elsewhere leaves orphaned (seen with tests running side by side).
export async function runAgent(env, { session = false } = {}) {
  const child = start(AGENT_BIN, ['run'], { env: { ...process.env, ...env }, detached: session });
  await waitOutput(child, /registered, online/, 30000, 'zr-agent run');
  return child;
}

export async function launchBrowser() {
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  browsers.add(browser);
  return browser;
}

// A page whose console errors and uncaught exceptions are kept for failure messages.
export async function openPage(browser, url) {
  const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
  page.log = [];
  page.on('console', (m) => page.log.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.log.push(`uncaught: ${e.message}`));
  const response = await page.goto(url);
  if (!response || !response.ok()) throw new Error(`GET ${url}: ${response ? response.status() : 'no response'}`);
  return page;
}

// Polls fn in the page until it returns a truthy value; the failure shows the page's stats.
export async function waitInPage(page, fn, arg, timeoutMs, what) {
  try {
    return await (await page.waitForFunction(fn, arg, { timeout: timeoutMs, polling: 100 })).jsonValue();
  } catch (e) {
    const stats = await page.evaluate(() => JSON.stringify(window.viewerStats ?? null)).catch(() => '?');
    throw new Error(`${what}: ${e.message.split('\n')[0]}\nviewerStats: ${stats}\npage log:\n${page.log.join('\n')}`);
  }
}

export async function stopAll() {
  for (const b of browsers) await b.close().catch(() => {});
  browsers.clear();
  await Promise.all([...children].map(stop));
}

export function removeRoot(root) {
  rmSync(root, { recursive: true, force: true });
}
