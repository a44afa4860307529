// What a person sees in Chromium, timed for fernvale and for a live-reload peer in the same
// minutes. Not a test: it prints one line per figure, "row<TAB>server<TAB>value", for bench/run.
// Usage: node bench/browser.mjs FERNVALE chromium|firefox PEER-COMMAND ROWS RUNS
//   ROWS is a list of g (page load, Chromium only: it counts answers through the DevTools
//   protocol) and h (save to shown); PEER-COMMAND starts the peer given "--port=P
//   --host=127.0.0.1 ROOT" (live-server with --wait=0 and no browser of its own).
//
//   g  an app of 300 ES modules, each importing the next, last modified an hour before: its load
//      with an empty cache (cold), and its reload with the cache on, which asks again for every
//      module (the server answers 304 for each unchanged one); and how many answers the reload
//      got from the server
//   h  from the save of a page (written in place) until each of its open tabs has drawn the new
//      content: the median over every tab of every save, and the slowest tab's median; one tab
//      and three tabs in one browser window. Firefox draws only the tab in view: its other tabs
//      are timed to the parse of the new document, which a look at them shows
// Every wait is bounded; every server started here is ended here.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as h from '../tests/browser/harness.mjs';

// the second argument names the browser, as for the tests
const [fernvaleBinary, , peerCommand, rowList = 'g,h', runsText = '3'] = process.argv.slice(2);
const inBrowser = h.browserName === 'chromium' ? '' : ` (${h.browserName})`;
const rows = rowList.split(',');
const runs = Number(runsText);
const modules = 300;
const savesPerRun = 5;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const emit = (row, server, value) => console.log(`${row}\t${server}\t${value}`);

// ---- the fixture ------------------------------------------------------------------------------

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'fernvale-bench-browser-'));
fs.chmodSync(root, 0o755);
h.writeModuleApp(path.join(root, 'app'), modules);
const hourAgo = new Date(Date.now() - 3600 * 1000);
for (const name of fs.readdirSync(path.join(root, 'app'))) {
  fs.utimesSync(path.join(root, 'app', name), hourAgo, hourAgo);
}
const savedPage = path.join(root, 'saved.html');
fs.writeFileSync(savedPage, h.page('v0'));

// ---- the servers --------------------------------------------------------------------------------

// Starts the peer on a free port and waits until it serves the app's page.
async function startPeer() {
  const port = await h.freePort();
  const [command, ...args] = peerCommand.split(' ');
  const child = spawn(command, [...args, `--port=${port}`, '--host=127.0.0.1', root],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const url = `http://127.0.0.1:${port}`;
  await h.until(async () => {
    if (child.exitCode !== null) throw new Error(`the peer exited with ${child.exitCode}`);
    return fetch(`${url}/app/index.html`).then((r) => r.ok, () => false);
  }, 10000, 'the peer to serve', 50);
  return { child, url };
}

const servers = [
  { name: 'fernvale', start: () => h.startServer(fernvaleBinary, root) },
  { name: 'live-server', start: startPeer },
];

// ---- g: the app's load, cold and reloaded ----------------------------------------------------------

// Loads the app in `page` (or reloads it) and gives the time until its last module ran, and how
// many of its requests went to the server rather than to the cache.
async function timeApp(page, cdp, url, reload) {
  let asked = 0;
  let cached = 0;
  // the page's own event stream, where the server gives one, is not one of the app's answers
  const onAsk = (e) => { if (e.type !== 'EventSource') asked++; };
  const onCached = () => { cached++; };
  cdp.on('Network.requestWillBeSent', onAsk);
  cdp.on('Network.requestServedFromCache', onCached);
  try {
    const started = Date.now();
    if (reload) {
      await page.reload({ waitUntil: 'domcontentloaded', timeout: 30000 });
    } else {
      await page.goto(`${url}/app/index.html`, { waitUntil: 'domcontentloaded', timeout: 30000 });
    }
    const done = await h.until(() => page.evaluate(() => window.__appDone), 30000, 'the app to load', 5);
    await h.sleep(100);  // the last answers' events
    return { ms: done - started, answers: asked - cached };
  } finally {
    cdp.off('Network.requestWillBeSent', onAsk);
    cdp.off('Network.requestServedFromCache', onCached);
  }
}

async function pageLoadRow(browser, server, url) {
  const cold = [];
  const warm = [];
  const answers = [];
  for (let run = 0; run < runs; run++) {
    const context = await h.openContext(browser);
    try {
      const page = await context.newPage();
      const cdp = await context.native.newCDPSession(page);
      await cdp.send('Network.enable');
      cold.push((await timeApp(page, cdp, url, false)).ms);
      await h.sleep(300);
      for (let reload = 0; reload < 3; reload++) {
        const t = await timeApp(page, cdp, url, true);
        warm.push(t.ms);
        answers.push(t.answers);
        await h.sleep(300);
      }
    } finally {
      await context.close();
    }
  }
  emit(`g. app of ${modules} modules, cold load, ms`, server, median(cold));
  emit(`g. app of ${modules} modules, reload with the cache on, ms`, server, median(warm));
  emit(`g. answers from the server to that reload`, server, median(answers));
}

// ---- h: save to shown ------------------------------------------------------------------------------

let version = 0;

async function saveToShownRow(browser, server, url, tabCount) {
  const shown = [];
  const slowest = [];
  for (let run = 0; run < runs; run++) {
    const context = await h.openContext(browser);
    try {
      const tabs = [];
      for (let i = 0; i < tabCount; i++) tabs.push(await h.openTab(context, `${url}/saved.html`, { waitStream: false }));
      await h.sleep(1000);  // every tab has its reload connection by now
      for (let save = 0; save < savesPerRun; save++) {
        const word = `v${++version}`;
        await h.mark(tabs);
        const saved = Date.now();
        fs.writeFileSync(savedPage, h.page(word));
        await h.until(async () => (await Promise.all(tabs.map(async (t) => {
          const s = await h.tabState(t);
          return s && !s.marked && s.word === word;
        }))).every(Boolean), 5000, `every tab to show ${word}`, 10);
        const times = [];
        for (const t of tabs) {
          const drawn = h.browserName === 'chromium' || t === tabs.at(-1);
          times.push((await (drawn ? h.shownTime : h.loadedTime)(t, word, saved)) - saved);
        }
        shown.push(...times);
        slowest.push(Math.max(...times));
        await h.sleep(500);
      }
    } finally {
      await context.close();
    }
  }
  const tabsText = tabCount === 1 ? 'one tab' : `${tabCount} tabs`;
  emit(`h. save to shown, ${tabsText}, median ms${inBrowser}`, server, median(shown));
  emit(`h. save to shown, ${tabsText}, slowest tab, median ms${inBrowser}`, server, median(slowest));
}

// ---- the runs ------------------------------------------------------------------------------------------

const browser = await h.launchBrowser();
try {
  for (const server of servers) {
    const { child, url } = await server.start();
    try {
      if (rows.includes('g') && h.browserName === 'chromium') await pageLoadRow(browser, server.name, url);
      if (rows.includes('h')) {
        await saveToShownRow(browser, server.name, url, 1);
        await saveToShownRow(browser, server.name, url, 3);
      }
    } finally {
      child.kill('SIGKILL');
    }
  }
} finally {
  await browser.close();
  fs.rmSync(root, { recursive: true, force: true });
}
