// Many tabs of one browser on one site: a browser keeps at most six HTTP/1.1 connections per host.
// The browser keeps four streams here and its other tabs are polled; on a change every tab
// reloads: those with a stream at once, the polled ones when their stream comes back, within a
// second.
// Usage: node tabs.test.mjs PATH-TO-FERNVALE [chromium|firefox]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as h from './harness.mjs';

const binary = process.argv[2];
const { check, finish } = h.runner();

// The index page and a listing both change with one rename: a page prepared in list/ replaces
// index.html, and leaves the listing.
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'fernvale-tabs-'));
fs.writeFileSync(path.join(root, 'index.html'), h.page('start'));
fs.mkdirSync(path.join(root, 'list'));
fs.writeFileSync(path.join(root, 'list', 'readme.txt'), 'readme');
const words = ['apple', 'birch', 'cedar', 'daisy'];
words.forEach((w, i) => fs.writeFileSync(path.join(root, 'list', `next-${i}.html`), h.page(w)));

let nextChange = 0;
function change() {
  const i = nextChange++;
  fs.renameSync(path.join(root, 'list', `next-${i}.html`), path.join(root, 'index.html'));
  return { word: words[i], gone: `next-${i}.html` };
}

// A tab has reloaded and shows the change once its document is a new one and shows the new word
// (a page) or no longer lists the renamed file (the listing).
function showsChange(state, url, c) {
  if (!state || state.marked) return false;
  return url.endsWith('/list/') ? state.text.includes('readme.txt') && !state.text.includes(c.gone) : state.word === c.word;
}

// Every page is loaded before any stream may leave the browser: otherwise the first streams can
// take all six connections while a seventh page still waits for one.
async function openAll(context, urls) {
  await context.holdStreams();
  const tabs = await Promise.all(urls.map(() => context.newPage()));
  await Promise.all(tabs.map(async (tab, i) => {
    h.track(tab).url0 = urls[i];
    await h.load(tab, urls[i]);
  }));
  await h.until(() => context.heldCount() === urls.length, 5000, 'every page to ask for its stream');
  await context.releaseStreams();
  return tabs;
}

// A tab's script has opened its stream (held, or polled between its visits)
const streamUp = async (tab) => !!(await h.tabState(tab))?.stream;

// How many tabs kept their stream open all through two seconds: the held ones. A polled tab's
// stream is open for a moment once a second.
async function heldStreams(tabs) {
  const open = tabs.map(() => true);
  for (let i = 0; i < 40; i++) {
    const states = await Promise.all(tabs.map((t) => h.tabState(t)));
    states.forEach((s, k) => { if (s?.stream !== 'open') open[k] = false; });
    await h.sleep(50);
  }
  return open.filter(Boolean).length;
}

// Waits until every one of tabs shows change c; throws saying how many did not.
async function allShow(tabs, c, timeoutMs, what) {
  const shown = async () => Promise.all(tabs.map(async (t) => showsChange(await h.tabState(t), t.url0, c)));
  try {
    await h.until(async () => (await shown()).every(Boolean), timeoutMs, what);
  } catch (e) {
    const states = await Promise.all(tabs.map((t) => h.tabState(t)));
    const left = (await shown()).map((s, i) => !s && `${tabs[i].url0.slice(-6)} ${JSON.stringify(states[i] && {
      word: states[i].word, stream: states[i].stream, marked: states[i].marked })}`).filter(Boolean);
    throw new Error(`${e.message}: ${left.length} of ${tabs.length} did not (${left.join('; ')})`);
  }
}

const { child, url } = await h.startServer(binary, root);
const browser = await h.launchBrowser();

try {
  await check('six tabs of one browser all reload within 3 s, on each of two changes in a row', async () => {
    const context = await h.openContext(browser);
    try {
      const urls = ['/', '/', '/index.html', '/index.html', '/list/', '/list/'].map((u) => url + u);
      const tabs = await openAll(context, urls);
      for (let round = 1; round <= 2; round++) {
        await h.until(async () => (await Promise.all(tabs.map(streamUp))).every(Boolean), 5000,
          `every tab's event stream before change ${round}`);
        await h.mark(tabs);
        const c = change();
        const started = Date.now();
        await allShow(tabs, c, 3000, `every tab to show change ${round}`);
        console.log(`     change ${round}: every tab shows it after ${Date.now() - started} ms`);
      }
    } finally {
      await context.close();
    }
  });

  await check('with eight tabs, every tab reloads within 3 s, and the browser holds four streams', async () => {
    const context = await h.openContext(browser);
    try {
      const urls = [...Array(6).fill('/'), '/list/', '/list/'].map((u) => url + u);
      const tabs = await openAll(context, urls);
      for (let round = 1; round <= 2; round++) {
        await h.until(async () => (await Promise.all(tabs.map(streamUp))).every(Boolean), 5000,
          `every tab to open its stream before change ${round}`);
        await h.mark(tabs);
        const c = change();
        const started = Date.now();
        await allShow(tabs, c, 3000, `every tab to show change ${round}`);
        console.log(`     change ${round}: all ${tabs.length} tabs reloaded within ${Date.now() - started} ms`);
        // four streams, and two connections for everything else
        const held = await heldStreams(tabs);
        if (held !== 4) throw new Error(`${held} tabs kept their streams after change ${round}`);
      }
    } finally {
      await context.close();
    }
  });
} finally {
  await browser.close();
  child.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
}

finish();
