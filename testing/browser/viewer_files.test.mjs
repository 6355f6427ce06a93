// Headless Chromium browses the agent's folders through the viewer page's file panel and
// downloads a file and a folder (as zip) through it; the saved bytes are compared.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

let root, browser, url, device, env;

before(async () => {
  h.requireBinaries();
  ({ root, env } = h.tempRoot('files'));
  ({ url } = await h.startService(env));
  device = await h.enrollAgent(url, env);
  await h.runAgent(env);
  browser = await h.launchBrowser();
});

after(async () => {
  await h.stopAll();
  h.removeRoot(root);
});

// Names of the entries of a zip archive, read from its central directory.
function zipNames(buf) {
  const names = [];
  for (let i = 0; i + 46 <= buf.length; i++) {
    if (buf.readUInt32LE(i) !== 0x02014b50) continue;
    const n = buf.readUInt16LE(i + 28), extra = buf.readUInt16LE(i + 30), comment = buf.readUInt16LE(i + 32);
    names.push(buf.subarray(i + 46, i + 46 + n).toString('utf8'));
    i += 45 + n + extra + comment;
  }
  return names.sort();
}

test('the file panel lists a folder with totals and downloads a file and a folder', async () => {
  const docs = path.join(env.HOME, 'docs');
  mkdirSync(path.join(docs, 'sub'), { recursive: true });
  const report = randomBytes(40000);
  writeFileSync(path.join(docs, 'report.bin'), report);
  writeFileSync(path.join(docs, 'sub', 'x.txt'), 'inner');
  writeFileSync(path.join(docs, '.hidden'), 'h');

  const page = await h.openPage(browser, `${url}/viewer.html?device=${encodeURIComponent(device)}`);
  await h.waitInPage(page, () => window.viewerStats.files && window.viewerStats.files.listing, null, 30000, 'home listing');
  await page.fill('#files-path', docs);
  await page.click('#files-list');
  await h.waitInPage(page, (p) => {
    const f = window.viewerStats.files;
    return f.listing && f.listing.path === p && f.totals && f.totals.path === p;
  }, docs, 30000, 'docs listing');
  const rows = await page.locator('#files-entries tr').allTextContents();
  assert.equal(rows.length, 2);
  assert.match(rows[0], /^sub\//);
  assert.match(rows[1], /^report\.bin39\.1 KB/);
  assert.equal(await page.textContent('#files-totals'), '3 files, 1 folders, 39.1 KB');

  const [file] = await Promise.all([
    page.waitForEvent('download'),
    page.click('#files-entries button[data-name="report.bin"]'),
  ]);
  assert.equal(file.suggestedFilename(), 'report.bin');
  assert.ok(readFileSync(await file.path()).equals(report), 'the saved file has the same bytes');
  assert.match(await page.textContent('#files-progress'), /^done: report\.bin \(39\.1 KB\)/);

  const [folder] = await Promise.all([
    page.waitForEvent('download'),
    page.click('#files-entries button[data-name="sub"]'),
  ]);
  assert.equal(folder.suggestedFilename(), 'sub.zip');
  assert.deepEqual(zipNames(readFileSync(await folder.path())), ['x.txt']);

  // Into a folder by its link, and back up.
  await page.click('#files-entries a');
  await h.waitInPage(page, (p) => window.viewerStats.files.listing.path === p, path.join(docs, 'sub'), 10000, 'sub listing');
  await page.click('#files-up');
  await h.waitInPage(page, (p) => window.viewerStats.files.listing.path === p, docs, 10000, 'back up');
  const downloads = await page.evaluate(() => window.viewerStats.files.downloads);
  assert.deepEqual(downloads.map((d) => [d.state, d.problems]), [['done', []], ['done', []]]);
  assert.deepEqual(await page.evaluate(() => window.viewerStats.errors), []);
});

// A folder far larger than one data-channel message lists in full: the agent sends it in parts
// the page joins.
test('a folder of 20,000 entries lists in full', async () => {
  const big = path.join(env.HOME, 'big');
  mkdirSync(big, { recursive: true });
  for (let i = 0; i < 20000; i++) writeFileSync(path.join(big, `entry-${String(i).padStart(5, '0')}.dat`), '');
  const page = await h.openPage(browser, `${url}/viewer.html?device=${encodeURIComponent(device)}`);
  await h.waitInPage(page, () => window.viewerStats.files && window.viewerStats.files.listing, null, 30000, 'home listing');
  await page.fill('#files-path', big);
  await page.click('#files-list');
  await h.waitInPage(page, (p) => window.viewerStats.files.listing.path === p, big, 60000, 'big listing');
  const got = await page.evaluate(() => {
    const f = window.viewerStats.files;
    return { n: f.listing.entries.length, parts: f.listingParts, first: f.listing.entries[0].name, last: f.listing.entries[19999].name };
  });
  assert.equal(got.n, 20000);
  assert.ok(got.parts > 1, `in ${got.parts} part(s)`);
  assert.equal(got.first, 'entry-00000.dat');
  assert.equal(got.last, 'entry-19999.dat');
  assert.equal(await page.locator('#files-entries tr').count(), 20000);
  assert.deepEqual(await page.evaluate(() => window.viewerStats.errors), []);
});
