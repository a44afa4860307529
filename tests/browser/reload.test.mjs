// Live reload in a real browser: one page, written in place and replaced by a rename, a listing,
// and a page whose stream has outlived the server's write time-out.
// Usage: node reload.test.mjs PATH-TO-FERNVALE [chromium|firefox]
// Every wait is bounded; the server and the browser are ended by the script.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as h from './harness.mjs';

const binary = process.argv[2];
const { check, fail, finish } = h.runner();

// Resolves when the page's event stream has been answered (its "data: ready" is flushed
// together with the headers).
function streamOpened(page) {
  return page.waitForResponse((r) => r.url().endsWith('/events') && r.status() === 200, { timeout: 10000 });
}

const shows = (page, word) =>
  h.waitForFunction(page, (w) => document.getElementById('word')?.textContent === w, 10000, word);

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'fernvale-browser-'));
fs.writeFileSync(path.join(root, 'index.html'), h.page('one'));
fs.mkdirSync(path.join(root, 'folder'));
fs.writeFileSync(path.join(root, 'folder', 'first.txt'), 'first');

const { child, url } = await h.startServer(binary, root);
const browser = await h.launchBrowser();

try {
  const context = await h.openContext(browser);
  const page = await context.newPage();

  await check('a page reloads when its file is written in place', async () => {
    let opened = streamOpened(page);
    await page.goto(url + '/');
    await opened;
    opened = streamOpened(page);
    fs.writeFileSync(path.join(root, 'index.html'), h.page('two'));
    await shows(page, 'two');
    await opened;
  });

  await check('a page reloads when its file is replaced by a rename', async () => {
    const opened = streamOpened(page);
    const tmp = path.join(root, '.index.html.swp');
    fs.writeFileSync(tmp, h.page('three'));
    fs.renameSync(tmp, path.join(root, 'index.html'));
    await shows(page, 'three');
    await opened;
  });

  await check('a directory listing reloads when an entry appears', async () => {
    const listing = await context.newPage();
    const opened = streamOpened(listing);
    await listing.goto(url + '/folder/');
    await opened;
    fs.writeFileSync(path.join(root, 'folder', 'second.txt'), 'second');
    await h.waitForFunction(listing, () => document.body.textContent.includes('second.txt'), 10000);
    await listing.close();
  });

  await check('a page idle for 35 s still reloads on the next change', async () => {
    // the current stream is older than the server's 30 s write time-out by then
    await h.sleep(35000);
    fs.writeFileSync(path.join(root, 'index.html'), h.page('four'));
    await shows(page, 'four');
  });
} catch (e) {
  fail('opening the site', e);
} finally {
  await browser.close();
  child.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
}

finish();
