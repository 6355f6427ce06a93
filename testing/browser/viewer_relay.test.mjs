// The viewer page loads from the stand-in service, runs without script errors and reaches the
// service's viewer relay (which answers for a device that is not online).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

let root, service, browser;

before(async () => {
  h.requireBinaries();
  ({ root } = h.tempRoot('relay'));
  service = await h.startService();
  browser = await h.launchBrowser();
});

after(async () => {
  await h.stopAll();
  h.removeRoot(root);
});

test('page states the missing device and the relay answer for an offline one, in words too', async () => {
  const cases = [
    { query: '', state: 'no device given', status: 'No PC was named.' },
    { query: '?device=not-enrolled', state: 'error: device offline', status: 'Couldn\'t connect: the PC is offline.' },
  ];
  for (const c of cases) {
    const page = await h.openPage(browser, `${service.url}/viewer.html${c.query}`);
    const state = await h.waitInPage(page, (want) => window.viewerStats?.state === want && want,
      c.state, 10000, `state for "${c.query}"`);
    assert.equal(state, c.state);
    assert.equal(await page.textContent('#state'), c.state);
    assert.equal(await page.textContent('#status'), c.status);
    assert.deepEqual(page.log.filter((l) => l.startsWith('uncaught')), []);
    await page.close();
  }
});
