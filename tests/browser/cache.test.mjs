// Every edit shows after the live reload, not only the page's own: a stylesheet, a module a
// script imports, an image and data the page fetch()es, each last modified a day before (the
// browser would keep such files a while without asking, were it let), and two edits of one
// stylesheet within one second (the second has the first's time stamp to the second).
// Usage: node cache.test.mjs PATH-TO-FERNVALE [chromium|firefox]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as h from './harness.mjs';

const binary = process.argv[2];
const { check, fail, finish } = h.runner();

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'fernvale-cache-'));
const files = {
  'style.css': (v) => `#word { color: rgb(${v}, 0, 0); }\n`,
  'word.js': (v) => `export const word = 'module ${v}';\n`,
  'pic.svg': (v) => `<svg xmlns="http://www.w3.org/2000/svg" width="${10 + v}" height="5"></svg>\n`,
  'data.json': (v) => `{"word": "data ${v}"}\n`,
};
const write = (name, v) => fs.writeFileSync(path.join(root, name), files[name](v));
fs.writeFileSync(path.join(root, 'index.html'), '<!doctype html><html><head><title>t</title>' +
  '<link rel="stylesheet" href="style.css"><script type="module" src="app.js"></script></head>' +
  '<body><h1 id="word">page</h1><p id="module"></p><img id="pic" src="pic.svg"><p id="data"></p></body></html>');
fs.writeFileSync(path.join(root, 'app.js'), "import { word } from './word.js';\n" +
  "document.getElementById('module').textContent = word;\n" +
  "fetch('data.json').then((r) => r.json()).then((d) => { document.getElementById('data').textContent = d.word; });\n");
for (const name of Object.keys(files)) write(name, 1);
// everything last modified a day before
const dayAgo = new Date(Date.now() - 86400 * 1000);
for (const name of fs.readdirSync(root)) fs.utimesSync(path.join(root, name), dayAgo, dayAgo);

// What the page shows of each file, as numbers: 0 while one is still to come.
const shown = (page) => h.bounded(page.evaluate(() => {
  const pic = document.getElementById('pic');
  const number = (text) => Number((text ?? '').split(' ')[1] ?? 0);
  return {
    'style.css': Number(getComputedStyle(document.getElementById('word')).color.match(/\d+/)?.[0] ?? 0),
    'word.js': number(document.getElementById('module')?.textContent),
    'pic.svg': pic?.complete && pic.naturalWidth ? pic.naturalWidth - 10 : 0,
    'data.json': number(document.getElementById('data')?.textContent),
  };
}), 1000, 'reading the page').catch(() => null);

const { child, url } = await h.startServer(binary, root);
const browser = await h.launchBrowser();
const versions = { 'style.css': 1, 'word.js': 1, 'pic.svg': 1, 'data.json': 1 };
const showsAll = async (page) => {
  const s = await shown(page);
  return s && Object.keys(versions).every((name) => s[name] === versions[name]) ? s : null;
};

try {
  const context = await h.openContext(browser);
  const page = await h.openTab(context, url + '/');
  await h.until(() => showsAll(page), 5000, 'the page and its files');
  // the browser has every file in its cache now, each a day old
  await h.sleep(300);

  // Saves `name` as its next version; gives the time from the save until the page shows it.
  const edit = async (name) => {
    const saved = Date.now();
    write(name, ++versions[name]);
    try {
      await h.until(() => showsAll(page), 3000, `the page to show ${name} version ${versions[name]}`);
    } catch (e) {
      throw new Error(`${e.message}; it shows ${JSON.stringify(await shown(page))}`);
    }
    return Date.now() - saved;
  };
  for (const name of Object.keys(files)) {
    await check(`${h.browserName}: an edit of ${name} shows after the reload`, async () => {
      const took = await edit(name);
      console.log(`     shown ${took} ms after the save`);
      await h.until(async () => (await h.tabState(page))?.stream === 'open', 5000, 'the stream after the reload');
      await h.sleep(300);
    });
  }
  await check(`${h.browserName}: two edits of one stylesheet within one second both show`, async () => {
    // both saves in one second of the clock, so that their time stamps agree to the second
    await h.until(() => Date.now() % 1000 < 20, 2000, 'the start of a second', 1);
    const started = Date.now();
    const first = await edit('style.css');
    await h.until(async () => (await h.tabState(page))?.stream === 'open', 900, 'the stream after the first reload');
    const second = await edit('style.css');
    const span = Date.now() - started - second;
    console.log(`     the second save ${span} ms after the first; shown ${first} and ${second} ms after each`);
    if (Math.floor(started / 1000) !== Math.floor((started + span) / 1000)) {
      throw new Error(`the second save came ${span} ms after the first, in another second`);
    }
  });
} catch (e) {
  fail('opening the site', e);
} finally {
  await browser.close();
  child.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
}

finish();
