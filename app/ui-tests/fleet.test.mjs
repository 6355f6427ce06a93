// The Fleet tab in headless Chromium against the test host: search, peek, links, alerts and
// ending sessions, with names shown as text.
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
  { deviceId: 'a', name: '<b>Alpha</b>', online: true },
  { deviceId: 'b', name: 'Beta', online: true },
  { deviceId: 'c', name: 'Gamma', online: false },
];

async function openFleet(fleet) {
  const host = await h.openPage(browser, server.url, {
    answer: (m) => {
      if (m.cmd === 'status') return { ok: true, status: STATUS };
      if (m.cmd === 'hosts') return { ok: true, machines: MACHINES };
      if (m.cmd === 'fleet') return fleet(m) ?? {};
      return { ok: true };
    },
  });
  await host.page.locator('#tabs button[data-tab="fleet"]').click();
  await h.until(() => host.commands('fleet').some((m) => m.op === 'watches'), host.page, 'watches');
  await host.page.waitForFunction(() => document.getElementById('wList').textContent !== '');
  return host;
}
const ops = (host, op) => host.commands('fleet').filter((m) => m.op === op);

test('selects list the right machines; the alert list reads names and kinds', async () => {
  const host = await openFleet((m) => (m.op === 'watches'
    ? { watches: [{ id: 'w1', deviceId: 'a', kind: 'idle' }, { id: 'w2', deviceId: 'zz', kind: 'odd<kind>' }] } : {}));
  assert.deepEqual(await host.page.locator('#thTo option').allTextContents(), ['<b>Alpha</b>', 'Beta']);
  assert.deepEqual(await host.page.locator('#wDev option').allTextContents(), ['<b>Alpha</b>', 'Beta', 'Gamma']);
  const list = await host.page.locator('#wList').innerText();
  assert.match(list, /<b>Alpha<\/b> — when nobody has touched it for 30 minutes/);
  assert.match(list, /Unknown — odd<kind>/);
  await host.page.locator('#wList button').first().click();
  await h.until(() => ops(host, 'watch').length === 1, host.page, 'remove watch');
  assert.deepEqual(ops(host, 'watch')[0].body, { remove: 'w1' });
  await host.page.selectOption('#wDev', 'b');
  await host.page.selectOption('#wKind', 'disk');
  await host.page.click('#wAdd');
  await h.until(() => ops(host, 'watch').length === 2, host.page, 'add watch');
  assert.deepEqual(ops(host, 'watch')[1].body, { deviceId: 'b', kind: 'disk', threshold: 10 });
  await host.page.waitForFunction(() => document.getElementById('wMsg').textContent === "You'll get an email about Beta.");
  assert.deepEqual(host.errors, []);
  await host.page.close();
});

test('search: one character sends nothing; 20 truncated hits show 20+ and eight paths', async () => {
  const hits = Array.from({ length: 20 }, (_, i) => ({ path: `C:/docs/<r${i}>.txt` }));
  const host = await openFleet((m) => (m.op === 'search'
    ? { results: [{ deviceId: 'a', name: '<b>Alpha</b>', hits, truncated: true }, { deviceId: 'b', name: 'Beta', hits: [] }, { deviceId: 'c', name: 'Gamma', error: 'offline' }] }
    : m.op === 'send' ? { name: '<i>plan</i>.txt' } : undefined));
  await host.page.fill('#fq', ' r ');
  await host.page.click('#fqGo');
  assert.equal(await h.text(host.page, 'fqMsg'), 'Type at least two characters.');
  assert.equal(ops(host, 'search').length, 0);
  await host.page.fill('#fq', ' report ');
  await host.page.press('#fq', 'Enter');
  await host.page.waitForSelector('.hit');
  assert.deepEqual(ops(host, 'search')[0].body, { q: 'report' });
  const out = await host.page.locator('#fqOut').innerText();
  assert.match(out, /<b>Alpha<\/b>\s+20\+ found/);
  assert.match(out, /Beta\s+nothing found/);
  assert.match(out, /Gamma\s+offline/);
  assert.equal(await host.page.locator('.hit').count(), 8);
  assert.equal(await host.page.locator('.hit .path').first().innerText(), 'C:/docs/<r0>.txt');
  // Send To lists the online machines other than the hit's own.
  const sel = host.page.locator('.hit select').first();
  assert.deepEqual(await sel.locator('option').allTextContents(), ['Send To…', 'Beta']);
  await sel.selectOption('b');
  await h.until(() => ops(host, 'send').length === 1, host.page, 'send');
  assert.deepEqual(ops(host, 'send')[0].body, { from: 'a', to: 'b', path: 'C:/docs/<r0>.txt' });
  await host.page.waitForFunction(() => document.getElementById('fqMsg').textContent === '<i>plan</i>.txt is now on Beta, in Downloads.');
  await host.page.close();
});

test('peek shows pictures or the reason there is none', async () => {
  const host = await openFleet((m) => (m.op === 'peek'
    ? { results: [{ deviceId: 'a', jpg: '/9j/AA==' }, { deviceId: 'b', error: '<locked>' }, { deviceId: 'q' }] } : undefined));
  await host.page.click('#peekGo');
  await host.page.waitForSelector('figure');
  assert.deepEqual(ops(host, 'peek')[0].body, { deviceIds: ['a', 'b'] });
  assert.equal(await host.page.locator('figure img').getAttribute('src'), 'data:image/jpeg;base64,/9j/AA==');
  const text = await host.page.locator('#peekOut').innerText();
  assert.match(text, /<locked>/);
  assert.match(text, /no picture\s+Unknown/);
  await host.page.close();
});

test('ending sessions counts them in words; a link needs a machine and an address', async () => {
  let count;
  const host = await openFleet((m) => (m.op === 'disconnect' ? (count === undefined ? {} : { count }) : undefined));
  for (const [c, want] of [[1, 'Ended 1 session on <b>Alpha</b>.'], [3, 'Ended 3 sessions on <b>Alpha</b>.'], [0, 'Nothing was connected to <b>Alpha</b>.'], [undefined, 'Nothing was connected to <b>Alpha</b>.']]) {
    count = c;
    await host.page.click('#dcGo');
    await host.page.waitForFunction((t) => document.getElementById('dcMsg').textContent === t, want);
    await host.page.evaluate(() => { document.getElementById('dcMsg').textContent = ''; });
  }
  await host.page.click('#thGo');
  assert.equal(await h.text(host.page, 'thMsg'), 'Pick a computer and enter a link.');
  await host.page.fill('#thUrl', ' https://example.com/x ');
  await host.page.selectOption('#thTo', 'b');
  await host.page.click('#thGo');
  await host.page.waitForFunction(() => document.getElementById('thMsg').textContent === 'Opened on Beta.');
  assert.deepEqual(ops(host, 'throw')[0].body, { to: 'b', url: 'https://example.com/x' });
  await host.page.close();
});

test('each tool answers beside itself, says when nothing came back, and starts clean on each visit', async () => {
  const host = await openFleet((m) => (m.op === 'search' ? { results: m.body.q === 'none' ? [] : [{ deviceId: 'a', name: 'Alpha', hits: [] }] }
    : m.op === 'peek' ? { results: [] } : undefined));
  const beside = (msg, control) => host.page.evaluate(([a, b]) => document.getElementById(a).closest('.box') === document.getElementById(b).closest('.box'), [msg, control]);
  await host.page.fill('#fq', 'none');
  await host.page.click('#fqGo');
  await host.page.waitForFunction(() => document.getElementById('fqMsg').textContent === 'No computer answered the search.');
  await host.page.fill('#fq', 'report');
  await host.page.click('#fqGo');
  await host.page.waitForFunction(() => document.getElementById('fqMsg').textContent === 'Nothing found for “report”.');
  assert.ok(await beside('fqMsg', 'fqGo'));
  await host.page.click('#peekGo');
  await host.page.waitForFunction(() => document.getElementById('peekMsg').textContent === 'No picture came back.');
  assert.ok(await beside('peekMsg', 'peekGo'));
  await host.page.fill('#thUrl', 'https://example.com');
  await host.page.click('#thGo');
  await host.page.waitForFunction(() => document.getElementById('thMsg').textContent === 'Opened on <b>Alpha</b>.');
  assert.ok(await beside('thMsg', 'thGo'));
  await host.page.locator('#tabs button[data-tab="hosts"]').click();
  await host.page.locator('#tabs button[data-tab="fleet"]').click();
  await h.until(() => host.commands('fleet').filter((m) => m.op === 'watches').length === 2, host.page, 'second visit');
  for (const id of ['fqMsg', 'peekMsg', 'thMsg', 'wMsg', 'dcMsg']) assert.equal(await h.text(host.page, id), '', id);
  await host.page.close();
});

test('signed out: the Fleet tab offers the sign-in and lists no machines', async () => {
  const host = await h.openPage(browser, server.url, { answer: (m) => (m.cmd === 'status' ? { ok: true, status: {} } : { ok: true }) });
  await h.until(() => host.commands('status').length >= 1, host.page, 'status');
  await host.page.locator('#tabs button[data-tab="fleet"]').click();
  await host.page.waitForFunction(() => document.querySelector('#thTo option')?.textContent === 'sign in to see your machines');
  assert.equal(await h.hidden(host.page, 'fleetSignIn'), false);
  assert.deepEqual(await host.page.locator('#dcDev option').allTextContents(), ['sign in to see your machines']);
  assert.equal(host.commands('hosts').length, 0);
  await host.page.locator('#fleetSignIn button').click();
  assert.equal(await h.hidden(host.page, 'signinBox'), false);
  await host.page.close();
});

test('lists that could not be read are not shown as empty ones', async () => {
  const host = await h.openPage(browser, server.url, {
    answer: (m) => (m.cmd === 'status' ? { ok: true, status: STATUS }
      : m.cmd === 'hosts' ? { ok: false, error: 'Can’t reach the Vemto service — check your connection.' }
        : m.cmd === 'fleet' ? { error: 'Can’t reach the Vemto service — check your connection.' } : { ok: true }),
  });
  await host.page.locator('#tabs button[data-tab="fleet"]').click();
  await host.page.waitForFunction(() => document.getElementById('wList').textContent !== '');
  assert.equal(await host.page.locator('#wList').innerText(), 'Couldn’t load your alerts.');
  assert.deepEqual(await host.page.locator('#thTo option').allTextContents(), ['couldn’t load your machines']);
  assert.equal(await h.text(host.page, 'thMsg'), 'Can’t reach the Vemto service — check your connection.');
  await host.page.close();
});
