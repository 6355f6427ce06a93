// The tray through a fake StatusNotifierWatcher on the run's private bus: the menu is read and
// clicked over com.canonical.dbusmenu. Close hides the window, "Open Vemto" shows it again and
// "Quit Vemto" ends the app with status 0.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { after, test } from 'node:test';
import * as h from './harness.mjs';

after(() => h.stopAll());

function gdbus(bus, args) {
  return new Promise((resolve, reject) => {
    execFile('gdbus', ['call', '--address', bus, ...args], (err, out, errOut) => (err ? reject(new Error(errOut || err.message)) : resolve(out)));
  });
}

test('the tray menu as a StatusNotifier host reads it, and its items act', async () => {
  const home = h.tempHome('tray');
  const app = h.startApp([], home.env, h.APP_BIN, process.env.VEMTO_FAKE_SN_WATCHER_BIN);
  const bus = (await h.waitOutput(app, /^bus (\S+)$/m))[1];
  await h.waitOutput(app, /trace: main window built/);
  const [, name, itemPath] = await h.waitOutput(app, /^item (\S+) (\S+)$/m);

  const menuReply = await gdbus(bus, ['--dest', name, '--object-path', itemPath, '--method',
    'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Menu']);
  const menuPath = menuReply.match(/objectpath '([^']+)'/)[1];
  const layout = await gdbus(bus, ['--dest', name, '--object-path', menuPath, '--method',
    'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]']);
  const labels = [...layout.matchAll(/'label': <'([^']*)'>/g)].map((m) => m[1]);
  assert.deepEqual(labels.slice(0, 3), ['Open Vemto', 'Connect to', 'Quit Vemto']);
  assert.match(layout, /'label': <'Connect to'>, 'enabled': <false>|'enabled': <false>, 'label': <'Connect to'>/);
  const idOf = (label) => Number(layout.match(new RegExp(`\\((\\d+), \\{[^}]*'label': <'${label}'>`))[1]);
  const click = (id) => gdbus(bus, ['--dest', name, '--object-path', menuPath, '--method',
    'com.canonical.dbusmenu.Event', String(id), 'clicked', '<0>', '0']);

  await h.closeWindow(h.MAIN_TITLE, home.env);
  await h.waitOutput(app, /trace: window hidden/);
  await click(idOf('Open Vemto'));
  await h.waitOutput(app, /trace: window shown/);
  await click(idOf('Quit Vemto'));
  const { code } = await app.exited;
  assert.equal(code, 0, app.output);
  assert.match(app.output, /trace: exit/);
  home.remove();
});
