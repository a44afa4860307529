// Many open pages of one browser never lock it out of the site, and every one shows every change:
// a seventh tab and a page's own fetch() load while six tabs are open; eight and thirteen tabs of
// distinct pages, and eight copies of one address, each show three changes in a row; an open
// page shows an edit made while the server was down, once it is back; and an app of many modules
// loads beside open tabs.
// Usage: node crowd.test.mjs PATH-TO-FERNVALE [chromium|firefox]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as h from './harness.mjs';

const binary = process.argv[2];
const { check, finish } = h.runner();

// A change is shown within this of the save, by held and polled tabs alike, on a machine busy
// with other tests; the figures printed are what a quiet one gives.
const showBound = 3000;

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'fernvale-crowd-'));
// pages a.html .. m.html, each showing the word that word.js sets; same.html, several tabs of
// one address; and data.json for a fetch()
const letters = 'abcdefghijklm'.split('');
const wordPage = '<!doctype html><html><head><title>t</title></head><body><h1 id="word"></h1>' +
  '<script src="/word.js"></script></body></html>';
letters.forEach((l) => fs.writeFileSync(path.join(root, `${l}.html`), wordPage));
fs.writeFileSync(path.join(root, 'same.html'), wordPage);
fs.writeFileSync(path.join(root, 'data.json'), '{"ok":true}');

const modules = 300;
h.writeModuleApp(path.join(root, 'app'), modules);

let version = 0;
// Saves word.js anew (atomically, as many editors save), so that every page shows a new word;
// gives the word.
function change() {
  const word = `v${++version}`;
  const tmp = path.join(root, '.word.js.tmp');
  fs.writeFileSync(tmp, `document.getElementById('word').textContent = '${word}';\n`);
  fs.renameSync(tmp, path.join(root, 'word.js'));
  return word;
}
change();

// Opens tabs for urls at once, and waits until each has loaded.
async function openTabs(context, urls, timeout = 10000) {
  const tabs = await Promise.all(urls.map(() => context.newPage()));
  await Promise.all(tabs.map((tab, i) => h.load(h.track(tab), urls[i], timeout)));
  return tabs;
}

// Waits until every tab shows a new document with `word`; throws saying which did not.
async function allShow(tabs, word, timeoutMs, what) {
  const started = Date.now();
  const shown = async () => Promise.all(tabs.map(async (t) => {
    const s = await h.tabState(t);
    return !!s && !s.marked && s.word === word;
  }));
  try {
    await h.until(async () => (await shown()).every(Boolean), timeoutMs, what, 20);
  } catch (e) {
    const left = (await shown()).filter((s) => !s).length;
    throw new Error(`${e.message}: ${left} of ${tabs.length} tabs did not`);
  }
  return Date.now() - started;
}

// Waits until tabs have loaded documents and every one of them has asked for its stream.
async function settled(tabs) {
  await h.until(async () => (await Promise.all(tabs.map((t) => h.tabState(t)))).every((s) => s && s.stream),
    10000, 'every tab to run its script', 50);
  await h.sleep(500);
}

// Three changes in a row, each shown by every tab: prints, for each, the slowest tab's time from
// the save to the new content in its document (a tab out of view draws it when it is looked at)
// and the loads of each tab. `mostLoads` is the most one
// tab may make for one change.
async function threeChanges(tabs, mostLoads) {
  for (let round = 1; round <= 3; round++) {
    const before = tabs.map((t) => t.loads);
    await h.mark(tabs);
    const saved = Date.now();
    const word = change();
    await allShow(tabs, word, showBound, `every tab to show change ${round}`);
    const times = await Promise.all(tabs.map(async (t) => (await h.loadedTime(t, word, saved)) - saved));
    // a polled tab that is behind comes back within a retry time: the loads are all in by then
    await h.sleep(1500);
    const loads = tabs.map((t, i) => t.loads - before[i]);
    console.log(`     change ${round}: the slowest tab showed it ${Math.max(...times)} ms after the save;` +
      ` loads per tab ${loads.join(' ')}`);
    if (Math.max(...loads) > mostLoads) {
      throw new Error(`a tab loaded ${Math.max(...loads)} times for change ${round}`);
    }
  }
}

let server = await h.startServer(binary, root);
const browser = await h.launchBrowser();
const url = () => server.url;

async function withContext(fn) {
  const context = await h.openContext(browser);
  try {
    await fn(context);
  } finally {
    await context.close();
  }
}

try {
  await check(`${h.browserName}: with six tabs open, a page's fetch() and a seventh tab load within 2 s`, async () => {
    await withContext(async (context) => {
      const tabs = await openTabs(context, letters.slice(0, 6).map((l) => `${url()}/${l}.html`));
      await settled(tabs);
      const fetched = await h.bounded(tabs[0].evaluate(async () => {
        const t0 = performance.now();
        const r = await fetch('/data.json', { cache: 'no-store' });
        return { ms: performance.now() - t0, body: await r.text() };
      }), 2000, 'a fetch() beside six open tabs');
      if (fetched.body !== '{"ok":true}') throw new Error(`fetch() gave ${fetched.body}`);
      const started = Date.now();
      const seventh = h.track(await context.newPage());
      await h.load(seventh, `${url()}/g.html`, 2000);
      console.log(`     fetch() in ${fetched.ms.toFixed(0)} ms, seventh tab in ${Date.now() - started} ms`);
    });
  });

  // Four tabs keep their streams; the others are polled, and show a change when their stream
  // comes back, within a second. Tabs of distinct pages are told apart: none loads twice.
  for (const count of [8, 13]) {
    await check(`${h.browserName}: ${count} tabs of distinct pages show each of three changes, each tab loading once`, async () => {
      await withContext(async (context) => {
        const tabs = await openTabs(context, letters.slice(0, count).map((l) => `${url()}/${l}.html`));
        await settled(tabs);
        await threeChanges(tabs, 1);
      });
    });
  }

  // The server cannot tell tabs of one address apart until their streams have named them; where
  // two of their loads fall around a change, both reload, one for nothing.
  await check(`${h.browserName}: eight tabs of one address show each of three changes, none loading more than twice`, async () => {
    await withContext(async (context) => {
      const tabs = await openTabs(context, Array(8).fill(`${url()}/same.html`));
      await settled(tabs);
      await threeChanges(tabs, 2);
    });
  });

  await check(`${h.browserName}: an edit made while the server was down shows within 3 s of its return`, async () => {
    await withContext(async (context) => {
      const [tab] = await openTabs(context, [`${url()}/a.html`]);
      await settled([tab]);
      const port = server.port;
      server.child.kill('SIGKILL');
      await h.until(() => server.child.exitCode !== null || server.child.signalCode !== null, 5000, 'the server to end');
      await h.mark([tab]);
      const word = change();
      await h.sleep(1500);  // the page's stream tries, and fails, meanwhile
      const back = Date.now();
      server = await h.startServer(binary, root, port);
      await allShow([tab], word, 3000, 'the tab to show the edit');
      console.log(`     shown ${(await h.shownTime(tab, word, back)) - back} ms after the server was started again`);
    });
  });

  await check(`${h.browserName}: three tabs: each save shows in every tab, the time from save to the new document`, async () => {
    await withContext(async (context) => {
      const tabs = await openTabs(context, Array(3).fill(`${url()}/same.html`));
      await settled(tabs);
      const times = [];
      for (let round = 1; round <= 5; round++) {
        await h.mark(tabs);
        const saved = Date.now();
        const word = change();
        await allShow(tabs, word, 3000, `every tab to show change ${round}`);
        for (const t of tabs) times.push((await h.loadedTime(t, word, saved)) - saved);
        await h.sleep(200);
      }
      times.sort((a, b) => a - b);
      console.log(`     save to the new document: median ${times[times.length >> 1]} ms, longest ${times.at(-1)} ms`);
    });
  });

  await check(`${h.browserName}: an app of ${modules} modules loads beside five open tabs`, async () => {
    const appTime = async (context) => {
      const tab = h.track(await context.newPage());
      const started = Date.now();
      await h.load(tab, `${url()}/app/index.html`, 30000);
      await h.until(() => tab.evaluate(() => window.__appDone), 30000, 'the app to load its modules', 20);
      const took = Date.now() - started;
      await tab.close();
      return took;
    };
    // each context starts with an empty cache
    let alone = 0;
    await withContext(async (context) => {
      alone = await appTime(context);
    });
    await withContext(async (context) => {
      const tabs = await openTabs(context, letters.slice(0, 5).map((l) => `${url()}/${l}.html`));
      await settled(tabs);
      const beside = await appTime(context);
      console.log(`     alone ${alone} ms, beside five tabs ${beside} ms (${(beside / alone).toFixed(2)}x)`);
      if (beside > 3 * alone + 1000) throw new Error(`beside five tabs the app took ${beside} ms, alone ${alone} ms`);
    });
  });
} catch (e) {
  console.log(`FAIL setting up: ${e.message}`);
} finally {
  await browser.close();
  server.child.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
}

finish();
