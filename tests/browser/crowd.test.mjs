// Many open pages of one browser never lock it out of the site: a seventh tab and a page's own
// fetch() load while six tabs are open, every tab of twelve and more shows every change, so do
// eight copies of one address, and an app of many modules loads beside open tabs.
// Usage: node crowd.test.mjs PATH-TO-FERNVALE [chromium|firefox]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as h from './harness.mjs';

const binary = process.argv[2];
const { check, finish } = h.runner();

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'fernvale-crowd-'));
// pages a.html .. m.html, and one more page per test that it rewrites
const letters = 'abcdefghijklm'.split('');
letters.forEach((l) => fs.writeFileSync(path.join(root, `${l}.html`), h.page(`page-${l}`)));
fs.writeFileSync(path.join(root, 'data.json'), '{"ok":true}');

const modules = 300;
h.writeModuleApp(path.join(root, 'app'), modules);

let version = 0;
// Rewrites `file` (atomically, as many editors save) with a new word; gives the word.
function change(file) {
  const word = `v${++version}`;
  const tmp = path.join(root, `.${file}.tmp`);
  fs.writeFileSync(tmp, h.page(word));
  fs.renameSync(tmp, path.join(root, file));
  return word;
}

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
    await h.until(async () => (await shown()).every(Boolean), timeoutMs, what, 50);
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

const { child, port, url } = await h.startServer(binary, root);
const browser = await h.launchBrowser();

async function withContext(fn) {
  const context = await h.openContext(browser);
  try {
    await fn(context);
  } finally {
    await context.close();
  }
}

try {
  await check('with six tabs open, a page\'s fetch() and a seventh tab load within 2 s', async () => {
    await withContext(async (context) => {
      const tabs = await openTabs(context, letters.slice(0, 6).map((l) => `${url}/${l}.html`));
      await settled(tabs);
      const fetched = await h.bounded(tabs[0].evaluate(async () => {
        const t0 = performance.now();
        const r = await fetch('/data.json', { cache: 'no-store' });
        return { ms: performance.now() - t0, body: await r.text() };
      }), 2000, 'a fetch() beside six open tabs');
      if (fetched.body !== '{"ok":true}') throw new Error(`fetch() gave ${fetched.body}`);
      const started = Date.now();
      const seventh = h.track(await context.newPage());
      await h.load(seventh, `${url}/g.html`, 2000);
      console.log(`     fetch() in ${fetched.ms.toFixed(0)} ms, seventh tab in ${Date.now() - started} ms;` +
        ` server connections ${h.serverConnections(port)}`);
    });
  });

  // Nine of thirteen tabs are polled: a tab shows a change when its stream comes back (every 3 s).
  // A tab whose stream may be either a copy from before the change or one from after it waits
  // until that is known (at most 3 s after its load) and, if polled meanwhile, for its next return.
  await check('twelve tabs and a thirteenth: every tab shows each of three changes within 8 s', async () => {
    await withContext(async (context) => {
      fs.writeFileSync(path.join(root, 'many.html'), h.page('v0'));
      const tabs = await openTabs(context, Array(12).fill(`${url}/many.html`));
      await settled(tabs);
      const started = Date.now();
      tabs.push(await openTabs(context, [`${url}/many.html`], 5000).then((t) => t[0]));
      console.log(`     thirteenth tab loaded in ${Date.now() - started} ms`);
      await settled(tabs);
      for (let round = 1; round <= 3; round++) {
        await h.mark(tabs);
        const took = await allShow(tabs, change('many.html'), 8000, `every tab to show change ${round}`);
        console.log(`     change ${round}: every tab shows it after ${took} ms; loads per tab ${
          (tabs.reduce((n, t) => n + t.loads, 0) / tabs.length).toFixed(2)}`);
        await h.sleep(300);
      }
      // a tab may load once for nothing on a change, and on a busy machine, rarely, twice
      const most = Math.max(...tabs.map((t) => t.loads));
      if (most > 1 + 3 * 3) throw new Error(`a tab loaded ${most} times for three changes`);
    });
  });

  await check('eight tabs of one address: every tab shows each of three changes within 5 s, none in a loop', async () => {
    await withContext(async (context) => {
      fs.writeFileSync(path.join(root, 'same.html'), h.page('v0'));
      const tabs = await openTabs(context, Array(8).fill(`${url}/same.html`));
      await settled(tabs);
      for (let round = 1; round <= 3; round++) {
        const before = tabs.map((t) => t.loads);
        await h.mark(tabs);
        const took = await allShow(tabs, change('same.html'), 5000, `every tab to show change ${round}`);
        await h.sleep(3500);  // polled copies come back once more: none of them may reload again
        const loads = tabs.map((t, i) => t.loads - before[i]);
        console.log(`     change ${round}: every tab shows it after ${took} ms; loads per tab ${loads.join(' ')}`);
        // Mostly once for nothing at most; now and then twice, and in a rare run on a busy VM three
        // times (the server cannot tell two copies of one address apart, and never lets one miss
        // a change). A reload loop would show as a load every few hundred milliseconds.
        if (Math.max(...loads) > 4) throw new Error(`a tab loaded ${Math.max(...loads)} times for one change`);
      }
    });
  });

  await check('three tabs: each save shows in every tab, the time from save to shown', async () => {
    await withContext(async (context) => {
      fs.writeFileSync(path.join(root, 'three.html'), h.page('v0'));
      const tabs = await openTabs(context, Array(3).fill(`${url}/three.html`));
      await settled(tabs);
      const times = [];
      for (let round = 1; round <= 5; round++) {
        await h.mark(tabs);
        const saved = Date.now();
        const word = change('three.html');
        await allShow(tabs, word, 3000, `every tab to show change ${round}`);
        for (const t of tabs) times.push((await h.shownTime(t, word, saved)) - saved);
        await h.sleep(200);
      }
      times.sort((a, b) => a - b);
      console.log(`     save to shown: median ${times[times.length >> 1]} ms, longest ${times.at(-1)} ms`);
    });
  });

  await check(`an app of ${modules} modules loads beside five open tabs`, async () => {
    const appTime = async (context) => {
      const tab = h.track(await context.newPage());
      const started = Date.now();
      await h.load(tab, `${url}/app/index.html`, 30000);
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
      const tabs = await openTabs(context, letters.slice(0, 5).map((l) => `${url}/${l}.html`));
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
  child.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
}

finish();
