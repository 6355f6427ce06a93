// The Hosts tab in headless Chromium against the test host: the machine rows and their actions,
// help by code, and names shown as text.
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

const STATUS = { agentRunning: true, autostart: false, email: 'ann@example.com', enrolled: true, error: '', machineName: 'desk', signedIn: true, version: '0.14.6' };
const MACHINES = [
  { deviceId: 'd-on', name: '<b>Office</b> & "co"', online: true, inUse: '<i>bob</i>', version: '1.<2>' },
  { deviceId: 'd-off', name: 'Laptop', online: false, lastVersion: '0.9' },
];

function answers(extra = {}) {
  return (m) => {
    if (m.cmd === 'status') return { ok: true, status: STATUS };
    if (m.cmd === 'maydayStatus') return { ok: true, status: {} };
    if (extra[m.cmd]) return extra[m.cmd](m);
    if (m.cmd === 'hosts') return { ok: true, machines: MACHINES };
    return { ok: true };
  };
}
const rowsText = (page) => page.locator('#hostList').innerText();
const row = (page, name) => page.locator('.hrow', { hasText: name });

test('rows show names, states and versions as text, with the right buttons', async () => {
  const host = await h.openPage(browser, server.url, { answer: answers() });
  await h.until(() => host.commands('hosts').length === 1, host.page, 'hosts');
  await host.page.waitForSelector('.hrow');
  const text = await rowsText(host.page);
  assert.match(text, /<b>Office<\/b> & "co"/);
  assert.match(text, /in use · <i>bob<\/i> · v1\.<2>/);
  assert.match(text, /offline · last seen v0\.9/);
  assert.equal(await host.page.locator('#hostList b >> nth=0').innerText(), '<b>Office</b> & "co"');
  assert.equal(await host.page.locator('#hostList i').count(), 0);
  assert.equal(await row(host.page, 'Laptop').locator('button', { hasText: 'Wake' }).count(), 1);
  assert.equal(await row(host.page, 'Office').locator('button', { hasText: 'Wake' }).count(), 0);
  assert.equal(await row(host.page, 'Laptop').locator('button', { hasText: 'Offline' }).isDisabled(), true);
  assert.equal(await row(host.page, 'Laptop').locator('select').isDisabled(), true);
  await row(host.page, 'Office').locator('button', { hasText: 'Connect' }).click();
  await h.until(() => host.commands('openViewer').length === 1, host.page, 'openViewer');
  assert.deepEqual(host.commands('openViewer')[0], { id: host.commands('openViewer')[0].id, cmd: 'openViewer', deviceId: 'd-on', name: '<b>Office</b> & "co"' });
  assert.deepEqual(host.errors, []);
  await host.page.close();
});

test('a failed or empty list says so', async () => {
  for (const [reply, expect, err] of [
    [{ ok: false, error: 'your session expired — sign in again' }, 'Couldn’t load your machines.', 'your session expired — sign in again'],
    [{ ok: true, machines: [] }, 'No other computers on this account yet.\nInstall Vemto on another machine and sign in with the same account.', ''],
  ]) {
    const host = await h.openPage(browser, server.url, { answer: answers({ hosts: () => reply }) });
    await h.until(() => host.commands('hosts').length === 1, host.page, 'hosts');
    await host.page.waitForFunction((t) => document.getElementById('hostList').innerText === t, expect);
    assert.equal(await h.text(host.page, 'hostErr'), err);
    await host.page.close();
  }
});

test('power: lock at once, others only when chosen twice within 6 s', async () => {
  const host = await h.openPage(browser, server.url, { answer: answers(), clock: true });
  await host.page.waitForSelector('.hrow');
  const sel = row(host.page, 'Office').locator('select');
  await sel.selectOption('lock');
  await h.until(() => host.commands('powerHost').length === 1, host.page, 'lock sent');
  assert.equal(host.commands('powerHost')[0].action, 'lock');
  assert.equal(await sel.inputValue(), '');

  await sel.selectOption('restart');
  assert.match(await h.text(host.page, 'hostErr'), /goes offline and comes back in a minute or two, at the login window\. Choose it again to confirm\.$/);
  assert.equal(host.commands('powerHost').length, 1);
  await host.page.clock.runFor(6100);
  assert.equal(await h.text(host.page, 'hostErr'), '');
  await sel.selectOption('restart');
  await sel.selectOption('shutdown');  // a different action re-arms with its own warning
  assert.match(await h.text(host.page, 'hostErr'), /CANNOT be woken remotely/);
  await sel.selectOption('shutdown');
  await h.until(() => host.commands('powerHost').length === 2, host.page, 'shutdown sent');
  assert.equal(host.commands('powerHost')[1].action, 'shutdown');
  assert.equal(host.commands('powerHost')[1].deviceId, 'd-on');
  await host.page.close();
});

test('remove needs a second click; left alone it returns after 6 s and sends nothing', async () => {
  const host = await h.openPage(browser, server.url, { answer: answers(), clock: true });
  await host.page.waitForSelector('.hrow');
  const btn = row(host.page, 'Laptop').locator('button', { hasText: /Remove/ });
  await btn.click();
  assert.equal(await btn.innerText(), 'Confirm Remove?');
  assert.match(await h.text(host.page, 'hostErr'), /^“Laptop” stops being reachable immediately/);
  await host.page.clock.runFor(6100);
  assert.equal(await btn.innerText(), 'Remove');
  assert.equal(await h.text(host.page, 'hostErr'), '');
  assert.equal(host.commands('removeHost').length, 0);
  await btn.click();
  await btn.click();
  await h.until(() => host.commands('removeHost').length === 1, host.page, 'removeHost');
  assert.equal(host.commands('removeHost')[0].deviceId, 'd-off');
  await host.page.close();
});

test('wake reloads the list 8 times, 3 s apart', async () => {
  const host = await h.openPage(browser, server.url, { answer: answers(), clock: true });
  await host.page.waitForSelector('.hrow');
  const before = host.commands('hosts').length;
  await row(host.page, 'Laptop').locator('button', { hasText: 'Wake' }).click();
  await h.until(() => host.commands('fleet').length === 1, host.page, 'wake');
  assert.deepEqual(host.commands('fleet')[0].body, { deviceId: 'd-off' });
  await host.page.waitForTimeout(300);  // the wake's reply arrives before the clock moves
  await host.page.clock.runFor(2000);
  assert.equal(host.commands('hosts').length, before);
  await host.page.clock.runFor(1000);
  for (let i = 1; i <= 8; i++) {
    if (i > 1) await host.page.clock.runFor(3000);
    await h.until(() => host.commands('hosts').length === before + i, host.page, `reload ${i}`);
  }
  await host.page.clock.runFor(9000);
  assert.equal(host.commands('hosts').length, before + 8);
  await host.page.close();
});

test('help by code keeps digits only and sends six of them', async () => {
  const host = await h.openPage(browser, server.url, { answer: answers() });
  await host.page.locator('#maydayHelpCode').pressSequentially('12a3-45');
  await host.page.locator('#maydayHelpEnter').click();
  assert.equal(await h.text(host.page, 'maydayHelpErr'), 'Enter the full six-digit MAYDAY code.');
  assert.equal(host.commands('openViewer').length, 0);
  await host.page.locator('#maydayHelpCode').pressSequentially(' 6');
  assert.equal(await host.page.locator('#maydayHelpCode').inputValue(), '123456');
  await host.page.locator('#maydayHelpCode').press('Enter');
  await h.until(() => host.commands('openViewer').length === 1, host.page, 'openViewer');
  const sent = host.commands('openViewer')[0];
  assert.equal(sent.deviceId, '123456');
  assert.equal(sent.name, 'MAYDAY support');
  await host.page.waitForFunction(() => document.getElementById('maydayHelpCode').value === '');
  await host.page.close();
});

test('status adds each online machine\'s figures to its row', async () => {
  const stats = { results: [
    { deviceId: 'd-on', online: true, idleSecs: 30, frontApp: '<x>', disk: { totalBytes: 5e11, freeBytes: 42.4e9 }, uptimeSecs: 7200, battery: { percent: 80, charging: true } },
    { deviceId: 'd-off', online: false, idleSecs: 9000 },
  ] };
  const host = await h.openPage(browser, server.url, { answer: answers({ fleet: (m) => (m.op === 'stats' ? stats : {}) }) });
  await host.page.waitForSelector('.hrow');
  await host.page.locator('#statusBtn').click();
  await host.page.waitForFunction(() => document.getElementById('statusBtn').textContent === 'Status ↻');
  await host.page.waitForFunction(() => document.getElementById('hostList').innerText.includes('GB free'));
  const text = await rowsText(host.page);
  assert.match(text, /In use — <x> · 42 GB free · up 2 h · 80% ⚡/);
  assert.doesNotMatch(text, /Idle/);
  await host.page.close();
});

test('signed out: the Hosts tab offers the sign-in and asks for no machines', async () => {
  for (const status of [{}, { ...STATUS, signedIn: false, email: 'ann@example.com', enrolled: false }]) {
    const host = await h.openPage(browser, server.url, { answer: (m) => (m.cmd === 'status' ? { ok: true, status } : { ok: true }) });
    await h.until(() => host.commands('status').length >= 1, host.page, 'status');
    await host.page.waitForFunction(() => !document.getElementById('hostsNote').hidden);
    await host.page.waitForTimeout(200);
    assert.equal(host.commands('hosts').length, 0);
    assert.equal(await h.text(host.page, 'hostErr'), '');
    assert.equal(await h.hidden(host.page, 'hostList'), true);
    assert.equal(await h.text(host.page, 'hostsNoteText'), 'Sign in to see your computers here and connect to them.');
    await host.page.click('#goSignIn');
    assert.equal(await h.hidden(host.page, 'signinBox'), false);
    assert.equal(await host.page.evaluate(() => document.activeElement.id), 'email');
    await host.page.close();
  }
});

test('every action answers: an unchanged name, a lock, a status nobody answered, the helper page', async () => {
  const host = await h.openPage(browser, server.url, {
    answer: answers({ fleet: (m) => (m.op === 'stats' ? { results: [] } : {}) }),
  });
  await host.page.waitForSelector('.hrow');
  await row(host.page, 'Laptop').locator('button', { hasText: 'Rename' }).click();
  await host.page.locator('#promptLayer button', { hasText: 'Save' }).click();
  assert.equal(await h.text(host.page, 'hostOk'), 'The name is unchanged.');
  assert.equal(host.commands('fleet').length, 0);

  await row(host.page, 'Office').locator('select').selectOption('lock');
  await host.page.waitForFunction(() => document.getElementById('hostOk').textContent.startsWith('Lock Screen sent to'));

  await host.page.locator('#statusBtn').click();
  await host.page.waitForFunction(() => document.getElementById('hostOk').textContent === 'No computer is online to answer.');

  await host.page.locator('#maydayHelpScan').click();
  await host.page.waitForFunction(() => document.getElementById('maydayHelpOk').textContent.startsWith('The helper page opened'));
  await host.page.close();
});

test('the code field shows its whole placeholder; the camera note speaks of this app', async () => {
  const host = await h.openPage(browser, server.url, { answer: answers() });
  const fits = await host.page.evaluate(() => {
    const input = document.getElementById('maydayHelpCode');
    const ph = getComputedStyle(input, '::placeholder');
    const cs = getComputedStyle(input);
    const probe = document.createElement('span');
    probe.style.cssText = `position:absolute;white-space:pre;font:${ph.font};letter-spacing:${ph.letterSpacing}`;
    probe.textContent = input.placeholder;
    document.body.appendChild(probe);
    const room = input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    return { need: probe.getBoundingClientRect().width, room };
  });
  assert.ok(fits.need <= fits.room, JSON.stringify(fits));
  assert.match(await host.page.locator('[data-panel="hosts"]').innerText(), /because this app does not claim camera access/);
  await host.page.close();
});
