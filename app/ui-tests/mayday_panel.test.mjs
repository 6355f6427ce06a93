// The Quick Support panel in headless Chromium, against the test host playing the app.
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

const LINK = `${h.TEST_ORIGIN}/connect/qr#v=1&t=${'A'.repeat(43)}`;
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29"><path fill="#111" d="M4 4h1v1h-1z"/></svg>';
const REQ = '0f8fad5b-d9cb-469f-a165-70867728950e';
const NONCE = `${'n'.repeat(42)}Q`;

function ready(now, extra = {}) {
  return {
    access: 'view', activeHelper: '', activeHelperVerified: false, activeScopes: [], code: '123456',
    expiresAt: now + 125000, joinUrl: LINK, message: 'Ready — your helper can scan this QR code.',
    pendingApproval: null, phase: 'ready', qrSvg: SVG, rotating: false, running: true, stopping: false, ...extra,
  };
}
function approval(now, extra = {}) {
  return {
    approvalNonce: NONCE, expiresAt: now + 60000, generation: 4, helperEmail: 'helper@example.com',
    helperVerified: true, requestId: REQ, scopes: ['view', 'control'], stage: 'view', ...extra,
  };
}

// A page whose "maydayStatus" polls the test answers by hand; other requests get `answers`.
async function open(answers = {}, options = {}) {
  const host = await h.openPage(browser, server.url, {
    clock: 'paused',
    ...options,
    answer: (m) => (m.cmd === 'status' ? { ok: true, status: {} } : answers[m.cmd]?.(m)),
  });
  await host.page.locator('#tabs button[data-tab="remote"]').click();
  host.now = () => host.page.evaluate(() => Date.now());
  // Answers the latest unanswered "maydayStatus" with `status` and lets the page draw it.
  host.answered = new Set();
  host.answerPoll = async (status) => {
    await h.until(() => host.commands('maydayStatus').some((m) => !host.answered.has(m.id)), host.page, 'a poll');
    const polls = host.commands('maydayStatus').filter((m) => !host.answered.has(m.id));
    const last = polls[polls.length - 1];
    for (const m of polls) host.answered.add(m.id);
    await host.reply({ id: last.id, ok: true, status });
  };
  // The next poll, after the 1 s timer.
  host.poll = async (status) => {
    await host.page.clock.runFor(1000);
    await host.answerPoll(status);
  };
  host.panel = () => host.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      start: $('maydayStart').hidden ? null : $('maydayStart').textContent,
      picker: !$('maydayAccessPicker').hidden,
      live: !$('maydayLive').hidden,
      qr: $('maydayQr').querySelector('svg > path') ? 'svg' : $('maydayQr').innerHTML,
      code: $('maydayCode').textContent,
      expiry: $('maydayExpiry').textContent,
      link: currentMaydayLink,
      approval: !$('maydayApproval').hidden,
      active: !$('maydayActive').hidden,
      stopRow: !$('maydayStopRow').hidden,
      stop: `${$('maydayStop').textContent}${$('maydayStop').disabled ? ' (disabled)' : ''}`,
      recover: !$('maydayRecover').hidden,
      state: $('maydayState').textContent,
      err: $('maydayErr').textContent,
      toggleDisabled: $('agentToggle').disabled,
    };
  });
  return host;
}

test('a started invitation shows its QR code, code and expiry; a status requested before Cancel never brings it back', async () => {
  let t0;
  const host = await open({
    startMayday: () => ({ ok: true, status: { ...ready(t0), phase: 'starting', joinUrl: '', qrSvg: '', code: '', expiresAt: 0 } }),
  });
  t0 = await host.now();
  await host.answerPoll({});
  assert.equal((await host.panel()).start, 'Get help now');
  assert.equal(await h.text(host.page, 'maydayRules'),
    'Starting pauses unattended access while this invitation is open. View only never allows mouse or keyboard input.');
  await host.page.check('input[name="maydayAccess"][value="control"]');
  assert.match(await h.text(host.page, 'maydayRules'), /^Starting pauses unattended access\. Viewing needs approval first;/);

  await host.page.click('#maydayStart');
  await h.until(() => host.commands('startMayday').length === 1, host.page, 'startMayday');
  assert.equal(host.commands('startMayday')[0].access, 'control');
  const t = await host.now();
  await host.poll(ready(t + 1000));  // drawn one second on: 125 s left
  let p = await host.panel();
  assert.equal(p.start, null);
  assert.equal(p.picker, false);
  assert.equal(p.live, true);
  assert.equal(p.qr, 'svg');
  assert.equal(p.code, '123456');
  assert.equal(p.expiry, 'Expires in 2:05');
  assert.equal(p.link, LINK);
  assert.equal(p.stop, 'Cancel');
  assert.equal(p.toggleDisabled, true);
  assert.equal(p.state, 'Ready — your helper can scan this QR code.');

  // A poll leaves, then Cancel; the poll's late "ready" must not show the invitation again.
  await host.page.clock.runFor(1000);
  await h.until(() => host.commands('maydayStatus').some((m) => !host.answered.has(m.id)), host.page, 'poll');
  await host.page.click('#maydayStop');
  await h.until(() => host.commands('stopMayday').length === 1, host.page, 'stopMayday');
  await host.answerPoll(ready(t));
  p = await host.panel();
  assert.equal(p.live, false);
  assert.equal(p.qr, '');
  assert.equal(p.link, '');
  assert.equal(p.stop, 'Cancelling Safely… (disabled)');
  assert.equal(p.state, 'Revoking the invitation and ending support…');

  // While the stop is under way every status shows only the cancelling view.
  await host.poll(ready(t, { phase: 'stopping', stopping: true, joinUrl: '', qrSvg: '' }));
  await host.poll(ready(t));
  p = await host.panel();
  assert.equal(p.live, false);
  assert.equal(p.start, null);
  assert.equal(p.stop, 'Cancelling Safely… (disabled)');

  await host.poll({ ...ready(t), running: false, phase: 'error', message: 'Quick Support ended before safe revocation was confirmed. Unattended access remains paused.', joinUrl: '', qrSvg: '' });
  p = await host.panel();
  assert.equal(p.start, 'Try Again');
  assert.equal(p.picker, true);
  assert.equal(p.stopRow, false);
  assert.equal(p.state, '');
  assert.match(p.err, /^Quick Support ended before safe revocation was confirmed/);
  await host.poll({ ...ready(t), running: false, phase: 'stopped', message: 'Quick Support stopped. The invitation has been revoked.' });
  assert.equal((await host.panel()).start, 'Get help now');
  assert.deepEqual(host.errors, []);
  await host.page.close();
});

test('a failed stop re-enables Cancel but the invitation stays hidden until the next start', async () => {
  let t;
  const host = await open({
    stopMayday: () => ({ ok: false, error: 'couldn\'t control Quick Support: Broken pipe' }),
    startMayday: () => ({ ok: true, status: ready(t) }),
  });
  t = await host.now();
  await host.answerPoll(ready(t));
  assert.equal((await host.panel()).live, true);
  await host.page.click('#maydayStop');
  await host.page.waitForTimeout(100);
  let p = await host.panel();
  assert.equal(p.stop, 'Cancel');
  assert.equal(p.err, 'couldn\'t control Quick Support: Broken pipe');
  await host.poll(ready(t));
  p = await host.panel();
  assert.equal(p.live, false);
  assert.equal(p.link, '');
  assert.equal(p.recover, false);
  await host.poll({ ...ready(t), running: false, phase: 'stopped' });
  await host.page.click('#maydayStart');
  await h.until(() => host.commands('startMayday').length === 1, host.page, 'startMayday');
  await host.page.waitForTimeout(100);
  assert.equal((await host.panel()).live, true);
  await host.page.close();
});

test('a status that fails the credential test shows no credential; stale approvals and helpers are not shown', async () => {
  const host = await open();
  const t = await host.now();
  const bad = [
    { joinUrl: `https://elsewhere.example/connect/qr#v=1&t=${'A'.repeat(43)}` },
    { qrSvg: '<img src=x>' },
    { expiresAt: t - 1 },
  ];
  for (const change of bad) {
    await host.poll(ready(t, change));
    const p = await host.panel();
    assert.equal(p.live, false, JSON.stringify(change));
    assert.deepEqual([p.qr, p.code, p.link], ['', '', ''], JSON.stringify(change));
    assert.equal(await host.page.locator('#maydayCopy').isDisabled(), true);
  }
  assert.equal((await host.panel()).state, 'Invitation expired — creating a new one…');

  for (const change of [{ generation: 0 }, { expiresAt: t - 1 }, { stage: 'active' }]) {
    await host.poll(ready(t, { phase: 'approval-view', pendingApproval: approval(t, change) }));
    assert.equal((await host.panel()).approval, false, JSON.stringify(change));
  }
  await host.poll(ready(t, { phase: 'active', activeHelper: 'helper@example.com', activeScopes: ['control'] }));
  assert.equal((await host.panel()).active, false);
  await host.poll(ready(t, { phase: 'active', activeHelper: 'helper@example.com', activeScopes: ['view', 'control'], activeHelperVerified: true, joinUrl: '', qrSvg: '' }));
  assert.equal((await host.panel()).active, true);
  assert.equal(await h.text(host.page, 'maydayActiveMode'), 'Verified Vemto account · Viewing and control');
  await host.page.close();
});

test('one answer in flight: Allow sends the approval as received, a second click sends nothing', async () => {
  const held = [];
  const host = await open({ respondMayday: (m) => { held.push(m); return undefined; } });
  const t = await host.now();
  const pa = approval(t, { helperVerified: false });
  await host.poll(ready(t, { phase: 'approval-view', pendingApproval: pa }));
  assert.equal(await h.text(host.page, 'maydayApprovalTitle'), 'Allow helper@example.com to view this PC?');
  assert.equal(await h.text(host.page, 'maydayApprovalIdentity'), 'helper@example.com · Account email not verified');
  assert.equal(await h.text(host.page, 'maydayApprove'), 'Allow Viewing');
  await host.page.click('#maydayApprove');
  await h.until(() => held.length === 1, host.page, 'respondMayday');
  await host.page.evaluate(() => { document.getElementById('maydayApprove').click(); document.getElementById('maydayDeny').click(); });
  await host.page.waitForTimeout(100);
  assert.equal(host.commands('respondMayday').length, 1);
  const [sent] = host.commands('respondMayday');
  assert.deepEqual(sent, { id: sent.id, cmd: 'respondMayday', requestId: REQ, approvalNonce: NONCE, stage: 'view', generation: 4, allow: true });

  await host.reply({ id: sent.id, ok: false, error: 'that support approval expired or was replaced' });
  assert.equal((await host.panel()).err, 'that support approval expired or was replaced');
  // The failed answer is followed by a poll that shows the app's real state.
  await host.answerPoll(ready(t, { phase: 'approval-control', pendingApproval: approval(t, { stage: 'control' }) }));
  assert.equal(await h.text(host.page, 'maydayApprovalTitle'), 'Also allow helper@example.com to control this PC?');
  assert.equal(await h.text(host.page, 'maydayDeny'), 'Keep View Only');

  // A poll that left before the answer is not drawn after the answer's own reply.
  await host.page.clock.runFor(1000);
  await h.until(() => host.commands('maydayStatus').some((m) => !host.answered.has(m.id)), host.page, 'poll');
  await host.page.click('#maydayDeny');
  await h.until(() => held.length === 2, host.page, 'second respondMayday');
  await host.reply({ id: held[1].id, ok: true, status: ready(t, { phase: 'approved-control', message: 'Control declined — starting view-only support.' }) });
  await host.answerPoll(ready(t, { phase: 'approval-control', pendingApproval: approval(t, { stage: 'control' }) }));
  assert.equal((await host.panel()).approval, false);
  assert.equal((await host.panel()).state, 'Control declined — starting view-only support.');
  await host.page.close();
});

test('Copy Link falls back to a hidden text area when the clipboard refuses; Share without a share sheet copies', async () => {
  const refused = await open();
  let t = await refused.now();
  await refused.poll(ready(t));
  await refused.page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
    window.__copied = [];
    document.execCommand = (cmd) => {
      const area = document.activeElement;
      window.__copied.push([cmd, area.tagName, area.value, area.readOnly, area.style.left]);
      return true;
    };
  });
  await refused.page.click('#maydayCopy');
  await refused.page.waitForTimeout(100);
  assert.deepEqual(await refused.page.evaluate(() => window.__copied), [['copy', 'TEXTAREA', LINK, true, '-10000px']]);
  assert.equal(await refused.page.locator('textarea').count(), 0);
  assert.equal(await h.text(refused.page, 'maydayCopy'), 'Copied');
  await refused.page.clock.runFor(1600);
  await refused.page.waitForTimeout(50);
  assert.equal(await h.text(refused.page, 'maydayCopy'), 'Copy Link');
  await refused.page.close();

  const allowed = await open({}, { permissions: ['clipboard-read', 'clipboard-write'] });
  t = await allowed.now();
  await allowed.poll(ready(t));
  await allowed.page.evaluate(() => Object.defineProperty(navigator, 'share', { value: undefined }));
  await allowed.page.click('#maydayShare');
  await allowed.page.waitForTimeout(100);
  assert.equal(await h.text(allowed.page, 'maydayShare'), 'Link Copied');
  assert.equal(await allowed.page.evaluate(() => navigator.clipboard.readText()), LINK);
  await allowed.page.close();
});

test('the host notices: stopping for quit, a failed stop, a retired credential', async () => {
  const host = await open();
  const t = await host.now();
  await host.poll(ready(t));
  await host.page.evaluate(() => window.__zrMaydayStoppingForQuit());
  let p = await host.panel();
  assert.equal(p.live, false);
  assert.equal(p.start, null);
  assert.equal(p.stop, 'Cancelling Safely… (disabled)');
  assert.equal(p.state, 'Revoking the invitation before Vemto closes…');
  await host.page.evaluate(() => window.__zrMaydayStopFailed());
  p = await host.panel();
  assert.equal(p.stop, 'Cancel');
  assert.equal(p.err, 'Vemto could not confirm a safe cancellation, so this window stayed open. Use Cancel and try again.');
  await host.poll(ready(t));
  assert.equal((await host.panel()).live, false);  // the latch holds until a new start

  const other = await open();
  await other.poll(ready(t));
  await other.page.evaluate(() => window.__zrMaydayCredentialRetired());
  assert.equal((await other.panel()).live, false);
  await other.poll(ready(t));
  assert.equal((await other.panel()).live, false);
  await host.page.close();
  await other.page.close();
});

test('polls never pile up: one status poll of each kind in flight', async () => {
  const host = await h.openPage(browser, server.url, { clock: 'paused' });
  await h.until(() => host.commands('maydayStatus').length === 1 && host.commands('status').length === 1, host.page, 'first polls');
  await host.page.clock.runFor(12000);
  await host.page.waitForTimeout(100);
  // Nothing answers: the first poll of each kind is still in flight, so no other left.
  assert.equal(host.commands('maydayStatus').length, 1);
  assert.equal(host.commands('status').length, 1);
  await host.page.close();
});

test('a failed start keeps its reason through the polls until the user acts or the run changes', async () => {
  let startReply = { ok: false, error: 'couldn\'t start zr-agent for Quick Support: No such file or directory' };
  const host = await open({ startMayday: () => startReply });
  const idle = { running: false, phase: '' };
  await host.answerPoll(idle);
  await host.page.click('#maydayStart');
  await h.until(() => host.commands('startMayday').length === 1, host.page, 'startMayday');
  await host.page.waitForFunction(() => document.getElementById('maydayErr').textContent !== '');
  for (let i = 0; i < 3; i++) await host.poll(idle);
  assert.equal((await host.panel()).err, startReply.error);
  // A run that starts is a new state: the old reason goes.
  const t = await host.now();
  await host.poll(ready(t));
  assert.equal((await host.panel()).err, '');
  await host.page.close();
});

test('a live invitation says which access was chosen', async () => {
  const host = await open();
  const t = await host.now();
  const mode = () => host.page.evaluate(() => (document.getElementById('maydayMode').hidden ? null : document.getElementById('maydayMode').textContent));
  await host.answerPoll({ running: false, phase: '' });
  assert.equal(await mode(), null);
  await host.poll(ready(t, { access: 'control' }));
  assert.equal(await mode(), 'Allow control — viewing first; control needs your separate approval.');
  await host.poll(ready(t, { access: 'view' }));
  assert.equal(await mode(), 'View only — your helper can see the screen but cannot click or type.');
  assert.match(await host.page.locator('#maydayBox .md-mark').first().innerText(), /^MAYDAY · one-time help/);
  await host.page.close();
});
