// A symbolic link to a directory outside the root, made while the server runs: what is written
// in the directory it points to belongs to the site, so the pages showing it must reload. (The
// link registers that one directory: the server never walks through links.)
// Usage: node link.test.mjs PATH-TO-FERNVALE [chromium|firefox]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as h from './harness.mjs';

const binary = process.argv[2];
const { check, fail, finish } = h.runner();

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'fernvale-link-'));
const outside = fs.mkdtempSync(path.join(os.tmpdir(), 'fernvale-outside-'));
fs.writeFileSync(path.join(root, 'index.html'), h.page('home'));
fs.writeFileSync(path.join(outside, 'page.html'), h.page('before'));

const { child, url } = await h.startServer(binary, root);
const browser = await h.launchBrowser();

const cases = [
  {
    name: 'a page behind the link reloads when its file is written',
    at: '/linked/page.html',
    change: () => fs.writeFileSync(path.join(outside, 'page.html'), h.page('after')),
    shown: (s) => s.word === 'after',
  },
  {
    name: 'the listing of the linked directory reloads when an entry appears there',
    at: '/linked/',
    change: () => fs.writeFileSync(path.join(outside, 'added.txt'), 'added'),
    shown: (s) => s.text.includes('added.txt'),
  },
];

try {
  const context = await h.openContext(browser);
  const home = await h.openTab(context, url + '/');
  await h.mark([home]);
  fs.symlinkSync(outside, path.join(root, 'linked'));
  // the link itself is a change under the root
  await h.until(async () => {
    const s = await h.tabState(home);
    return s && !s.marked && s.stream === 'open';
  }, 5000, 'the home page to reload on the new link');
  const tabs = [];
  for (const c of cases) tabs.push(await h.openTab(context, url + c.at));

  for (const [i, c] of cases.entries()) {
    await check(c.name, async () => {
      await h.until(async () => (await h.tabState(tabs[i]))?.stream === 'open', 5000, `the stream of ${c.at}`);
      c.change();
      await h.until(async () => {
        const s = await h.tabState(tabs[i]);
        return s && c.shown(s);
      }, 5000, `${c.at} to show the change`);
    });
  }
} catch (e) {
  fail('opening the site and making the link', e);
} finally {
  await browser.close();
  child.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
  fs.rmSync(outside, { recursive: true, force: true });
}

finish();
