// Live reload where inotify cannot see: the site is served through a FUSE view (bindfs), and
// edited beneath the view, as another machine edits a network share or Windows edits WSL's
// /mnt/c. The page, a stylesheet it uses, and every tab of eight show the edit within a second.
// Needs root, /dev/fuse and bindfs; says why and passes with nothing run where one is missing.
// Usage: node blind.test.mjs PATH-TO-FERNVALE [chromium|firefox]

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as h from './harness.mjs';

const binary = process.argv[2];
const { check, fail, finish } = h.runner();

function whyNoView() {
  if (process.getuid?.() !== 0) return 'mounting a FUSE view needs root';
  try {
    fs.accessSync('/dev/fuse', fs.constants.R_OK | fs.constants.W_OK);
  } catch {
    return 'there is no /dev/fuse';
  }
  try {
    execFileSync('sh', ['-c', 'command -v bindfs'], { stdio: 'ignore' });
  } catch {
    return 'bindfs is not installed';
  }
  return null;
}

const why = whyNoView();
if (why) {
  console.log(`skip ${h.browserName}: no FUSE view to serve: ${why}`);
  process.exit(0);
}

const base = fs.mkdtempSync(path.join(os.tmpdir(), 'fernvale-blind-'));
const beneath = path.join(base, 'beneath');
const view = path.join(base, 'view');
fs.mkdirSync(beneath);
fs.mkdirSync(view);
const letters = 'abcdefgh'.split('');
const pageOf = (word) => '<!doctype html><html><head><title>t</title><link rel="stylesheet" href="/style.css">' +
  `</head><body><h1 id="word">${word}</h1></body></html>`;
for (const l of letters) fs.writeFileSync(path.join(beneath, `${l}.html`), pageOf(`${l}0`));
const styleOf = (n) => `#word { color: rgb(${n}, 0, 0); }\n`;
fs.writeFileSync(path.join(beneath, 'style.css'), styleOf(1));
execFileSync('bindfs', [beneath, view]);

let server = null;
let browser = null;
try {
  server = await h.startServer(binary, view);
  browser = await h.launchBrowser();
  const context = await h.openContext(browser);
  const colour = (tab) => h.bounded(tab.evaluate(() =>
    Number(getComputedStyle(document.getElementById('word')).color.match(/\d+/)?.[0] ?? 0)), 1000, 'a colour')
    .catch(() => 0);

  const first = await h.openTab(context, `${server.url}/a.html`);
  await check(`${h.browserName}: a page edited beneath the view reloads within 1 s`, async () => {
    await h.mark([first]);
    const saved = Date.now();
    fs.writeFileSync(path.join(beneath, 'a.html'), pageOf('a1'));
    await h.until(async () => (await h.tabState(first))?.word === 'a1', 1000, 'the tab to show the edit');
    console.log(`     shown ${Date.now() - saved} ms after the save`);
  });
  await check(`${h.browserName}: a stylesheet the page uses, edited beneath the view, shows within 1 s`, async () => {
    await h.until(async () => (await h.tabState(first))?.stream === 'open', 3000, 'the stream after the reload');
    const saved = Date.now();
    fs.writeFileSync(path.join(beneath, 'style.css'), styleOf(2));
    await h.until(async () => (await colour(first)) === 2, 1000, 'the tab to show the new colour');
    console.log(`     shown ${Date.now() - saved} ms after the save`);
  });
  await check(`${h.browserName}: with eight tabs open, every one shows an edit beneath the view within 1 s`, async () => {
    const tabs = [first];
    for (const l of letters.slice(1)) tabs.push(await h.openTab(context, `${server.url}/${l}.html`, { waitStream: false }));
    await h.sleep(1500);  // every tab has its stream, held or polled
    for (let round = 3; round <= 5; round++) {
      await h.mark(tabs);
      const saved = Date.now();
      fs.writeFileSync(path.join(beneath, 'style.css'), styleOf(round));
      await h.until(async () => (await Promise.all(tabs.map(async (t) => {
        const s = await h.tabState(t);
        return s && !s.marked && (await colour(t)) === round;
      }))).every(Boolean), 1000, `every tab to show the colour of round ${round}`);
      console.log(`     every tab shows it ${Date.now() - saved} ms after the save`);
      await h.sleep(700);
    }
  });
} catch (e) {
  fail('serving the view', e);
} finally {
  await browser?.close();
  server?.child.kill('SIGKILL');
  try {
    execFileSync('fusermount', ['-u', view]);
  } catch {
    execFileSync('umount', ['-l', view]);
  }
  fs.rmSync(base, { recursive: true, force: true });
}

finish();
