// `vemto-app --ui-smoke`: exit 0 once the embedded page reports ready, 1 on time-out or close.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import * as h from './harness.mjs';

after(() => h.stopAll());

describe('ui smoke', { concurrency: true }, () => {
  test('the embedded page reports ready: exit 0 with the time to ready', async (t) => {
    const home = h.tempHome('smoke-ready');
    const app = h.startApp(['--ui-smoke'], home.env);
    const { code } = await app.exited;
    assert.equal(code, 0, app.output);
    const m = app.output.match(/ui ready after (\d+) ms/);
    assert.ok(m, app.output);
    t.diagnostic(`time to ready: ${m[1]} ms`);
    // The profile lived in a private folder that is gone again.
    assert.deepEqual(readdirSync(home.env.TMPDIR).filter((n) => n.startsWith('vemto-webkit-smoke-')), []);
    home.remove();
  });

  test('a page that never reports ready: exit 1 after the time-out', async () => {
    const home = h.tempHome('smoke-never');
    const started = Date.now();
    const app = h.startApp(['--ui-smoke'], { ...home.env, VEMTO_TEST_PAGE: path.join(h.FIXTURES, 'never-ready.html') });
    const { code } = await app.exited;
    assert.equal(code, 1, app.output);
    assert.match(app.output, /did not report ready within 10 seconds/);
    assert.ok(Date.now() - started >= 10000);
    home.remove();
  });

  test('a ready signal from a foreign document is ignored', async () => {
    const home = h.tempHome('smoke-foreign');
    const page = await h.servePage(
      '<!doctype html><script>window.ipc.postMessage(\'{"cmd":"uiReady"}\')</script>');
    const app = h.startApp(['--ui-smoke'], { ...home.env, VEMTO_TEST_START_URL: page.url });
    const { code } = await app.exited;
    page.close();
    assert.equal(code, 1, app.output);
    assert.match(app.output, /did not report ready/);
    home.remove();
  });

});

// Alone, so that no other smoke window carries the same title.
describe('ui smoke window', () => {
  test('closing the smoke window: exit 1', async () => {
    const home = h.tempHome('smoke-close');
    const app = h.startApp(['--ui-smoke'], { ...home.env, VEMTO_TEST_PAGE: path.join(h.FIXTURES, 'never-ready.html') });
    await h.closeWindow('Vemto WebKit smoke');
    const { code } = await app.exited;
    assert.equal(code, 1, app.output);
    assert.match(app.output, /the smoke window was closed/);
    home.remove();
  });
});
