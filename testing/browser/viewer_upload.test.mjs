// Headless Chromium uploads a file through the viewer page's file panel; the first page stops
// part-way and is reloaded, and the same file then resumes from the agent's checkpoint.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

let root, browser, url, device, env;

before(async () => {
  h.requireBinaries();
  ({ root, env } = h.tempRoot('upload'));
  ({ url } = await h.startService(env));
  device = await h.enrollAgent(url, env);
  await h.runAgent(env);
  browser = await h.launchBrowser();
});

after(async () => {
  await h.stopAll();
  h.removeRoot(root);
});

async function openInbox(page, pageUrl, inbox) {
  await page.goto(pageUrl);
  await h.waitInPage(page, () => window.viewerStats.files && window.viewerStats.files.listing, null, 30000, 'home listing');
  await page.fill('#files-path', inbox);
  await page.click('#files-list');
  await h.waitInPage(page, (p) => window.viewerStats.files.listing.path === p, inbox, 30000, 'inbox listing');
}

const lastUpload = () => { const u = window.viewerStats.files.uploads; return u[u.length - 1]; };

test('an upload with progress stops, the page reloads, and the same file resumes', async () => {
  const inbox = path.join(env.HOME, 'inbox');
  mkdirSync(inbox, { recursive: true });
  const data = randomBytes(3_000_000);
  const source = path.join(root, 'payload.bin');
  writeFileSync(source, data);
  const viewer = `${url}/viewer.html?device=${encodeURIComponent(device)}`;

  const page = await h.openPage(browser, `${viewer}&uploadStopAt=1300000`);
  await openInbox(page, `${viewer}&uploadStopAt=1300000`, inbox);
  await page.setInputFiles('#files-upload-input', source);
  await page.click('#files-upload');
  await h.waitInPage(page, () => { const u = window.viewerStats.files.uploads; return u.length && u[u.length - 1].state === 'stopped'; }, null, 60000, 'stopped upload');
  assert.match(await page.textContent('#files-upload-progress'), /^payload\.bin: 1\.2 MB of 2\.9 MB \(43%\)$/);
  const first = await page.evaluate(lastUpload);
  assert.equal(first.resumed, false);
  assert.equal(first.start, 0);
  assert.equal(first.nacks, 0);

  // A reload ends the session; the agent keeps what it received for a resume.
  await openInbox(page, viewer, inbox);
  await page.setInputFiles('#files-upload-input', source);
  await page.click('#files-upload');
  await h.waitInPage(page, () => { const u = window.viewerStats.files.uploads; return u.length && /done|error|exists/.test(u[u.length - 1].state); }, null, 120000, 'finished upload');
  const second = await page.evaluate(lastUpload);
  assert.equal(second.state, 'done', second.error);
  assert.equal(second.id, first.id);
  assert.equal(second.resumed, true);
  assert.ok(second.start > 0 && second.start <= 1300000, `resumed at ${second.start}`);
  assert.equal(second.sha256, createHash('sha256').update(data).digest('hex'));
  assert.ok(readFileSync(path.join(inbox, 'payload.bin')).equals(data), 'the stored file has the same bytes');
  assert.equal(await page.textContent('#files-upload-progress'), `done: payload.bin (2.9 MB) → ${path.join(inbox, 'payload.bin')}`);
  assert.deepEqual(await page.evaluate(() => window.viewerStats.errors), []);
});

// The agent writes uploads only inside the home: "upload here" in a folder outside it lands in
// the home, and the page says so.
test('an upload from a folder outside the home shows where the file went', async () => {
  const outside = path.join(root, 'outside');
  mkdirSync(outside, { recursive: true });
  const source = path.join(root, 'note.txt');
  writeFileSync(source, 'a note');
  const page = await h.openPage(browser, `${url}/viewer.html?device=${encodeURIComponent(device)}`);
  await openInbox(page, `${url}/viewer.html?device=${encodeURIComponent(device)}`, outside);
  await page.setInputFiles('#files-upload-input', source);
  await page.click('#files-upload');
  await h.waitInPage(page, () => { const u = window.viewerStats.files.uploads; return u.length && /done|error|exists/.test(u[u.length - 1].state); }, null, 60000, 'finished upload');
  const rec = await page.evaluate(lastUpload);
  assert.equal(rec.state, 'done', rec.error);
  assert.equal(rec.path, path.join(env.HOME, 'note.txt'));
  assert.equal(readFileSync(path.join(env.HOME, 'note.txt'), 'utf8'), 'a note');
  assert.equal(await page.textContent('#files-upload-progress'), `done: note.txt (6 B) → ${path.join(env.HOME, 'note.txt')}`);
});
