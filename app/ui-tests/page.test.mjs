// The embedded page in headless Chromium against a test host playing the app's side.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import * as h from './host.mjs';

let browser, server;
before(async () => {
  browser = await h.launch();
  server = await h.startServer();
});
after(async () => {
  await browser?.close();
  server?.close();
});

const ENROLLED = { agentRunning: true, autostart: false, email: '', enrolled: true, error: '', machineName: 'desk', signedIn: false, version: '0.14.6' };
const SIGNED_IN = { ...ENROLLED, email: 'ann@example.com', signedIn: true };

test('the page loads alone, under its policy, and reports ready once', async (t) => {
  t.diagnostic(`page size: ${h.PAGE_BYTES.length} bytes`);
  const host = await h.openPage(browser, server.url, { answer: () => ({ ok: true, status: ENROLLED }) });
  await h.until(() => host.posted.includes('{"cmd":"uiReady"}'), host.page, 'uiReady');
  await host.page.waitForTimeout(300);
  assert.equal(host.posted.filter((p) => p === '{"cmd":"uiReady"}').length, 1);
  assert.deepEqual(host.requests, [server.url]);
  assert.deepEqual(await host.page.evaluate(() => window.__violations), []);
  assert.deepEqual(host.errors, []);
  await host.page.close();
});

test('ids count from 1 across time-outs; late and unknown replies change nothing', async () => {
  const host = await h.openPage(browser, server.url, { clock: true });
  await h.until(() => host.commands('status').length === 1, host.page, 'first status');
  assert.deepEqual(host.sent()[0], { id: 1, cmd: 'status' });
  // One poll in flight: no second one until request 1 has timed out (20 s), at the 25 s tick.
  await host.page.clock.runFor(19000);
  await host.page.waitForTimeout(50);
  assert.equal(host.commands('status').length, 1);
  await host.page.clock.runFor(6000);
  await h.until(() => host.commands('status').length === 2, host.page, 'second poll');
  assert.ok(host.commands('status')[1].id > 1);

  // Request 1 timed out; its late reply is dropped, as are unknown ids and non-JSON.
  await host.reply({ id: 1, ok: true, status: SIGNED_IN });
  await host.reply({ id: 0, ok: true, status: SIGNED_IN });
  await host.replyText('not json');
  assert.equal(await h.text(host.page, 'who'), '');
  assert.equal(await h.hidden(host.page, 'signinBox'), false);
  const ids = host.sent().filter((m) => typeof m === 'object' && m.id).map((m) => m.id);
  assert.deepEqual(ids, ids.map((_, i) => i + 1));
  await host.page.close();
});

test('a sign-in with a timed-out reply shows that the app stopped responding', async () => {
  const host = await h.openPage(browser, server.url, { clock: true });
  await host.page.locator('#tabs button[data-tab="remote"]').click();
  await host.page.fill('#email', ' ann@example.com ');
  await host.page.fill('#password', ' secret ');
  await host.page.click('#signin');
  assert.equal(await h.text(host.page, 'signin'), 'Signing in…');
  await host.page.clock.runFor(20001);
  await h.until(() => true, host.page, '');
  assert.equal(await h.text(host.page, 'signinErr'), 'the app stopped responding');
  assert.equal(await h.text(host.page, 'signin'), 'Sign In');
  const [signIn] = host.commands('signIn');
  assert.deepEqual(signIn, { id: signIn.id, cmd: 'signIn', email: 'ann@example.com', password: ' secret ', name: 'My PC' });
  await host.page.close();
});

test('sign-in: blank fields send nothing; errors are shown as text; success refreshes', async () => {
  let signInReply = { ok: false, error: '<b>bad</b> password' };
  let status = {};
  const host = await h.openPage(browser, server.url, {
    answer: (m) => (m.cmd === 'signIn' ? signInReply : m.cmd === 'status' ? { ok: true, status } : undefined),
  });
  await host.page.locator('#tabs button[data-tab="remote"]').click();
  await host.page.fill('#email', 'ann@example.com');
  await host.page.click('#signin');
  assert.equal(await h.text(host.page, 'signinErr'), 'Enter your email and password.');
  assert.equal(host.commands('signIn').length, 0);

  await host.page.fill('#password', 'pw');
  await host.page.press('#password', 'Enter');
  await h.until(() => host.commands('signIn').length === 1, host.page, 'signIn');
  await host.page.waitForFunction(() => document.getElementById('signinErr').textContent !== '');
  assert.equal(await h.text(host.page, 'signinErr'), '<b>bad</b> password');
  assert.equal(await host.page.locator('#signinErr b').count(), 0);

  signInReply = { ok: false };
  await host.page.click('#signin');
  await host.page.waitForFunction(() => document.getElementById('signinErr').textContent === 'Sign-in failed.');

  signInReply = { ok: true, status: SIGNED_IN };
  status = SIGNED_IN;
  await host.page.click('#signin');
  await host.page.waitForFunction(() => document.getElementById('signinBox').hidden);
  assert.equal(await host.page.inputValue('#password'), '');
  assert.equal(await h.text(host.page, 'who'), 'ann@example.com');
  await host.page.close();
});

test('status variants: signed out, enrolled, signed in; a failed poll keeps the last good status', async () => {
  let reply = { ok: true, status: {} };
  const host = await h.openPage(browser, server.url, { clock: true, answer: (m) => (m.cmd === 'status' ? reply : undefined) });
  const poll = async () => {
    const n = host.commands('status').length;
    await host.page.clock.runFor(5000);
    await h.until(() => host.commands('status').length > n, host.page, 'poll');
    await host.page.waitForTimeout(50);
  };
  const view = async () => ({
    who: await h.text(host.page, 'who'),
    signin: !(await h.hidden(host.page, 'signinBox')),
    title: await h.text(host.page, 'signinTitle'),
    nameInput: !(await h.hidden(host.page, 'name')),
    online: !(await h.hidden(host.page, 'onlineBox')),
    hostsNote: !(await h.hidden(host.page, 'hostsNote')),
    agentText: await h.text(host.page, 'agentText'),
    toggle: await h.text(host.page, 'agentToggle'),
    acct: await h.text(host.page, 'acct'),
    ver: await h.text(host.page, 'ver'),
  });
  await h.until(() => host.commands('status').length === 1, host.page, 'status');
  await host.page.waitForTimeout(50);
  const signedOut = { who: '', signin: true, title: 'Sign In', nameInput: true, online: false, hostsNote: true,
    agentText: 'Offline — this PC can’t be reached.', toggle: 'Start', acct: 'Not signed in.', ver: '' };
  assert.deepEqual(await view(), signedOut);

  reply = { ok: true, status: ENROLLED };
  await poll();
  assert.deepEqual(await view(), {
    who: '', signin: true, title: 'Sign In to See Your Other Computers', nameInput: false, online: true,
    hostsNote: true, agentText: 'Online as “desk” — reachable from your other devices.', toggle: 'Stop',
    acct: 'This PC is enrolled as “desk”. Sign in to also see your other computers.',
    ver: 'Vemto 0.14.6',
  });
  assert.equal(await host.page.inputValue('#name'), 'desk');

  reply = { ok: false, error: 'busy' };
  await poll();
  assert.equal((await view()).title, 'Sign In to See Your Other Computers');

  reply = { ok: true, status: { ...SIGNED_IN, agentRunning: false } };
  await poll();
  const v = await view();
  assert.equal(v.signin, false);
  assert.equal(v.hostsNote, false);
  assert.equal(v.who, 'ann@example.com');
  assert.equal(v.acct, 'Signed in as ann@example.com.');
  assert.equal(v.toggle, 'Start');
  assert.equal(await h.text(host.page, 'agentHint'), 'Start to make this PC reachable again.');
  await host.page.close();
});

test('settings: the agent toggle, autostart and sign-out send their requests', async () => {
  let status = SIGNED_IN;
  const host = await h.openPage(browser, server.url, {
    answer: (m) => (m.cmd === 'status' ? { ok: true, status } : m.cmd === 'signOut' ? { ok: true, maydayStopping: true } : { ok: true }),
  });
  await host.page.waitForFunction(() => document.getElementById('agentToggle').textContent === 'Stop');
  await host.page.locator('#tabs button[data-tab="remote"]').click();
  await host.page.click('#agentToggle');
  await h.until(() => host.commands('stopAgent').length === 1, host.page, 'stopAgent');
  await host.page.locator('#tabs button[data-tab="settings"]').click();
  assert.match(await host.page.locator('[data-panel="settings"]').textContent(),
    /Signing out stops the agent until Vemto starts again; this PC stays enrolled\./);
  await host.page.click('#autostart');
  await h.until(() => host.commands('setAutostart').length === 1, host.page, 'setAutostart');
  assert.equal(host.commands('setAutostart')[0].on, true);
  await host.page.waitForFunction(() => document.getElementById('autostartErr').textContent !== '');
  status = {};
  await host.page.click('#signout');
  await host.page.waitForFunction(() => document.getElementById('signoutErr').textContent.startsWith('Signed out.'));
  assert.equal(await h.hidden(host.page, 'signinBox'), false);  // switched to the Remote tab
  await host.page.close();
});

test('signed-in words only for a signed-in account; after sign-out Settings offers the sign-in', async () => {
  // Enrolled with an e-mail whose login failed: not signed in.
  let status = { ...ENROLLED, email: 'ann@example.com', signedIn: false };
  const host = await h.openPage(browser, server.url, { clock: true, answer: (m) => (m.cmd === 'status' ? { ok: true, status } : { ok: true }) });
  await h.until(() => host.commands('status').length === 1, host.page, 'status');
  await host.page.waitForFunction(() => document.getElementById('ver').textContent !== '');
  assert.equal(await h.text(host.page, 'who'), '');
  assert.equal(await h.text(host.page, 'acct'), 'This PC is enrolled as “desk”. Sign in to also see your other computers.');
  assert.equal(await h.hidden(host.page, 'signout'), true);
  assert.equal(await h.hidden(host.page, 'settingsSignIn'), false);

  status = SIGNED_IN;
  await host.page.clock.runFor(5000);
  await host.page.waitForFunction(() => document.getElementById('who').textContent === 'ann@example.com');
  assert.equal(await h.hidden(host.page, 'signout'), false);
  assert.equal(await h.hidden(host.page, 'settingsSignIn'), true);

  status = {};
  await host.page.clock.runFor(5000);
  await host.page.waitForFunction(() => document.getElementById('acct').textContent === 'Not signed in.');
  assert.equal(await h.hidden(host.page, 'signout'), true);
  assert.equal(await h.hidden(host.page, 'signoutNote'), true);
  await host.page.locator('#tabs button[data-tab="settings"]').click();
  await host.page.click('#settingsSignIn');
  assert.equal(await h.hidden(host.page, 'signinBox'), false);
  await host.page.close();
});

test('This PC says only what the app knows; a removed PC offers to sign in again; Start answers', async () => {
  let status = SIGNED_IN;
  let startReply = { ok: false, error: 'couldn\'t start zr-agent: it is not in the app\'s folder' };
  const host = await h.openPage(browser, server.url, {
    clock: true, answer: (m) => (m.cmd === 'status' ? { ok: true, status } : m.cmd === 'startAgent' ? startReply : { ok: true }),
  });
  const line = async (s) => {
    status = s;
    await host.page.clock.runFor(5000);
    await host.page.waitForTimeout(100);
    return h.text(host.page, 'agentText');
  };
  await h.until(() => host.commands('status').length === 1, host.page, 'status');
  assert.equal(await line({ ...SIGNED_IN, service: 'unreachable' }),
    'Can’t reach the Vemto service — “desk” may not be reachable from your other devices right now.');
  assert.equal(await host.page.locator('#agentDot').getAttribute('class'), 'dot off');
  assert.doesNotMatch(await h.text(host.page, 'agentHint'), /online/);
  assert.equal(await line({ ...SIGNED_IN, service: 'ok', listed: 'offline' }),
    'The Vemto service lists “desk” as offline — it may still be connecting.');
  assert.equal(await line({ ...SIGNED_IN, service: 'ok', listed: 'absent' }),
    'The Vemto service doesn’t list “desk” yet — it may still be connecting.');
  assert.equal(await line({ ...SIGNED_IN, service: 'ok', listed: 'online' }), 'Online as “desk” — reachable from your other devices.');

  const removed = 'This PC was removed from your Vemto account. Sign in again to add it back.';
  assert.equal(await line({ ...SIGNED_IN, agentRunning: false, enrolled: false, error: removed }), removed);
  assert.equal(await h.hidden(host.page, 'agentToggle'), true);
  assert.equal(await h.hidden(host.page, 'agentSignIn'), false);
  assert.equal(await h.hidden(host.page, 'signinBox'), false);
  assert.equal(await h.text(host.page, 'signinTitle'), 'Sign In Again');

  await line({ ...SIGNED_IN, agentRunning: false });
  await host.page.locator('#tabs button[data-tab="remote"]').click();
  await host.page.click('#agentToggle');
  await host.page.waitForFunction(() => document.getElementById('agentErr').textContent !== '');
  assert.equal(await h.text(host.page, 'agentErr'), startReply.error);
  startReply = { ok: true };
  await host.page.click('#agentToggle');
  await host.page.waitForFunction(() => document.getElementById('agentErr').textContent === 'The agent stopped right after it started.');
  await host.page.close();
});
