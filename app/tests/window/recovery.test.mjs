// A main window whose page never reports ready: after five seconds the recovery title, the log
// lines and one prompt whose Yes opens the portal in the browser, recorded through test XDG
// settings (the https handler is a script that writes down its argument).
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import * as h from './harness.mjs';

after(() => h.stopAll());

function recordingBrowser(home) {
  const record = path.join(home.root, 'opened.txt');
  const script = path.join(home.root, 'browser.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`);
  chmodSync(script, 0o755);
  const apps = path.join(home.env.XDG_DATA_HOME, 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(path.join(apps, 'recorder.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`);
  writeFileSync(path.join(home.env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n');
  return record;
}

test('a never-ready page: recovery title, log lines, one prompt, and Yes opens the portal', async () => {
  const home = h.tempHome('recovery');
  const record = recordingBrowser(home);
  const app = h.startApp([], {
    ...home.env,
    VEMTO_TEST_PAGE: path.join(h.FIXTURES, 'never-ready.html'),
    VEMTO_TEST_PROMPT_ANSWER: 'yes',
    VEMTO_TEST_ORIGIN: 'http://127.0.0.1:9',
    VEMTO_TEST_STARTUP_MS: '5000',
  });
  await h.waitOutput(app, /trace: title Vemto — startup recovery/, 60000);
  await h.waitOutput(app, /trace: recovery prompt shown/);
  await h.waitOutput(app, /trace: portal opened/);
  for (let i = 0; i < 200 && !existsSync(record); i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(readFileSync(record, 'utf8'), 'http://127.0.0.1:9/portal.html\n');
  const log = readFileSync(path.join(home.env.XDG_DATA_HOME, 'Vemto', 'diagnostics', 'webview-startup.log'), 'utf8');
  const lines = log.trim().split('\n').map((l) => l.replace(/^\d+ /, ''));
  assert.deepEqual(lines, [
    'main WebView built with profile WebKit-main-v2 and origin vemto://localhost/index.html',
    'main page started: vemto://localhost/index.html',
    'main page finished: vemto://localhost/index.html',
    'main UI startup timed out; offering browser portal',
  ]);
  assert.equal(app.output.match(/recovery prompt shown/g).length, 1);
  await h.stop(app);
  home.remove();
});

test('a page that reports ready writes the ready line', async () => {
  const home = h.tempHome('ready');
  const app = h.startApp([], home.env);
  await h.waitOutput(app, /trace: ui ready/, 60000);
  const logFile = path.join(home.env.XDG_DATA_HOME, 'Vemto', 'diagnostics', 'webview-startup.log');
  for (let i = 0; i < 100 && !readFileSync(logFile, 'utf8').includes('ready'); i++) await new Promise((r) => setTimeout(r, 50));
  assert.match(readFileSync(logFile, 'utf8'), /^\d+ main UI ready after first paint$/m);
  await h.stop(app);
  home.remove();
});
