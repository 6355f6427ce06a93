// A walk through every tab of the real page in the real window: signed out on first run, signed
// in, with the agent stopped, with the service gone, and signed out again. Each tab's visible text
// is checked for claims that are untrue in that state, and each is saved as a screenshot
// (walk-<state>-<tab>.png in $VEMTO_SHOT_DIR, else a temporary folder named in the output).
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import * as h from './harness.mjs';

const EMAIL = 'ann@example.com';
const PASSWORD = 'pw-1';
const here = path.dirname(new URL(import.meta.url).pathname);
const SHOTS = process.env.VEMTO_SHOT_DIR || mkdtempSync(path.join(tmpdir(), 'vemto-walk-shots-'));
const TITLE = h.MAIN_TITLE || 'Vemto';

let service;
after(() => {
  service?.kill('SIGKILL');
  return h.stopAll();
});

function startService() {
  service = spawn(process.env.ZR_TEST_SERVICE_BIN, ['--account', EMAIL, PASSWORD], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  return new Promise((resolve, reject) => {
    service.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.split('\n')[0].trim());
    });
    service.on('exit', () => reject(new Error('the stand-in service ended')));
  });
}

function probes(app) {
  return [...app.output.matchAll(/trace: queued request (\{"id":900,"cmd":"probe"[^\n]*)\n/g)].map((m) => JSON.parse(m[1]));
}
function screenshot(name) {
  return new Promise((resolve) => {
    execFile(process.env.VEMTO_SCREENSHOT_BIN, [TITLE, path.join(SHOTS, `${name}.png`), '5'], (err) => resolve(!err));
  });
}

// What each state must not claim, and what it must say, on any tab.
const NEVER = {
  'signed-out': [/Couldn’t load your machines/, /sign in again to/i, /Signed in as/, /Sign Out/, /no machines online/, /Online as/],
  'signed-in': [/Couldn’t load your machines/, /Not signed in/, /sign in to see your machines/],
  'agent-stopped': [/Online as/, /reachable from your other devices\./],
  'service-down': [/Online as/, /leaves the PC online/, /Failed to connect/, /port \d+/, /no machines online/, /Nothing is being watched yet/],
  'signed-out-again': [/Signed in as/, /Sign Out/, /no machines online/, /Couldn’t load your machines/, /ann@example\.com/, /installer/],
};
const SAYS = {
  'signed-out': { hosts: /Sign in to see your computers here/, fleet: /Sign in to use Fleet/, settings: /Not signed in\./ },
  'signed-in': { settings: /Signed in as ann@example\.com\./, remote: /This PC/ },
  'agent-stopped': { remote: /Offline — this PC can’t be reached\./ },
  'service-down': { remote: /Can’t reach the Vemto service — “Desk” may not be reachable/ },
  'signed-out-again': { settings: /This PC is enrolled as “Desk”\./, remote: /Offline — this PC can’t be reached\./ },
};

test('every tab tells the truth signed out, signed in, with the agent stopped and the service gone', async () => {
  const origin = await startService();
  const home = h.tempHome('walk');
  const page = h.pageWithProbe(home.root, 'walk-probe', '__walkPlan', { email: EMAIL, password: PASSWORD });
  const app = h.startApp([], { ...home.env, VEMTO_TEST_PAGE: page, VEMTO_TEST_ORIGIN: origin }, h.appWithFakeAgent(home.root));
  mkdirSync(SHOTS, { recursive: true });
  const taken = [];
  let handled = 0;
  const deadline = Date.now() + 420000;
  for (;;) {
    const all = probes(app);
    for (; handled < all.length; handled++) {
      const p = all[handled];
      if (p.what === 'shot' && (await screenshot(p.data.name))) taken.push(p.data.name);
      if (p.what === 'take-the-service-down') service.kill('SIGKILL');
      if (p.what === 'stuck') assert.fail(`the walk got stuck at ${p.data.at}:\n${p.data.text}`);
    }
    if (all.some((p) => p.what === 'done')) break;
    assert.ok(Date.now() < deadline, `the walk did not finish:\n${app.output.slice(-3000)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  console.log(`screenshots in ${SHOTS}: ${taken.join(', ')}`);
  for (const p of probes(app).filter((x) => x.what === 'seen')) {
    const { state, tab, text } = p.data;
    for (const re of NEVER[state]) assert.doesNotMatch(text, re, `${state}/${tab} says ${re}:\n${text}`);
    if (SAYS[state][tab]) assert.match(text, SAYS[state][tab], `${state}/${tab}:\n${text}`);
  }
  assert.equal(taken.length, 20, `screenshots taken: ${taken.join(', ')}`);
  await h.stop(app);
  home.remove();
});
