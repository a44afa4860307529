// Saves that take more than one step, with pages of the site open in a few tabs: a page may
// reload on the first step of a save and read a half-written or missing file, so each tab must
// still end on the final content, never stale and never on the 404 page.
// Usage: node saves.test.mjs PATH-TO-FERNVALE [chromium|firefox]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as h from './harness.mjs';

const binary = process.argv[2];
const trials = 20;
const { check, fail, finish } = h.runner();

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'fernvale-saves-'));
const file = path.join(root, 'page.html');
fs.writeFileSync(file, h.page('start'));
fs.writeFileSync(path.join(root, 'other.html'), h.page('other'));

const { child, url } = await h.startServer(binary, root);
const saver = h.startSaver();
const browser = await h.launchBrowser();

// Three tabs of the page being saved and one of another page of the site, in one browser.
const urls = [url + '/page.html', url + '/page.html', url + '/page.html', url + '/other.html'];
let context = null;
let tabs = [];
let current = 'start';

const expected = (tab) => (tab.url0.endsWith('/other.html') ? 'other' : current);

// What is wrong with a tab, or null when it shows what it should with its stream open.
function fault(state, want, before) {
  if (!state) return 'still loading';
  if (state.crashed) return 'tab crashed';
  if (state.text.includes('404 page not found')) return '404 page';
  if (state.word !== want) {
    return `${state.word === before ? 'old content' : 'mid-save content'}, stream ${state.stream ?? 'none'}`;
  }
  if (state.stream !== 'open') return `final content, stream ${state.stream ?? 'none'}`;
  return null;
}

async function openTabs() {
  if (context) await context.close();
  context = await h.openContext(browser);
  tabs = [];
  for (const u of urls) {
    const tab = await h.openTab(context, u);
    tab.url0 = u;
    tabs.push(tab);
  }
}

// Every tab on what it should show, with its stream open and nothing loading for 150 ms; a tab
// left behind by the last trial is loaded again, and the whole browser context as a last resort.
async function settle(leftBehind) {
  const ready = async () => (await Promise.all(tabs.map(async (t) => !fault(await h.tabState(t), expected(t)) &&
    Date.now() - t.lastActivity > 150))).every(Boolean);
  if (!leftBehind && await h.until(ready, 3000, 'tabs to settle').catch(() => false)) return;
  try {
    for (const t of tabs) {
      if (fault(await h.tabState(t), expected(t))) {
        await h.load(t, t.url0);
      }
    }
    await h.until(ready, 5000, 'tabs to settle after loading them again');
  } catch {
    await openTabs();
    await h.until(ready, 5000, 'tabs to settle in a new browser context');
  }
}

async function trialsOf(key, name) {
  await check(`${name}: every open page ends on the final content, ${trials} trials`, async () => {
    let failedTrials = 0;
    let failedPages = 0;
    const kinds = new Map();
    let leftBehind = false;
    const took = [];
    for (let trial = 1; trial <= trials; trial++) {
      await settle(leftBehind);
      const before = current;
      const word = `${key}${trial}`;
      took.push((await saver.save(name, file, word)).tookMs);
      current = word;
      const faults = async () => Promise.all(tabs.map(async (t) => fault(await h.tabState(t), expected(t), before)));
      // the 404 page is plain text, without the script: a tab there can never leave it
      const over = async () => (await faults()).every((f) => !f || f === '404 page');
      await h.until(over, 5000, 'the final content').catch(() => {});
      const left = (await faults()).filter(Boolean);
      leftBehind = left.length > 0;
      if (!leftBehind) continue;
      failedTrials++;
      failedPages += left.length;
      for (const f of left) kinds.set(f, (kinds.get(f) ?? 0) + 1);
    }
    const detail = [...kinds].map(([k, n]) => `${n} ${k}`).join(', ');
    console.log(`     ${name}: ${failedTrials} of ${trials} trials failed, ${failedPages} of ${trials * tabs.length} pages` +
      (detail ? ` (${detail})` : '') +
      `; the saves took ${took.sort((a, b) => a - b)[trials >> 1]} ms (median), ${took[trials - 1]} ms at most`);
    if (failedTrials > 0) throw new Error(`${failedTrials} of ${trials} trials left a page behind (${detail})`);
  });
}

try {
  await openTabs();
  for (const [key, name] of [['truncated', 'truncate, pause 30 ms, write'],
    ['moved', 'move aside, pause 30 ms, write, remove the old'], ['burst', '100 rewrites over 300 ms']]) {
    await trialsOf(key, name);
  }
} catch (e) {
  fail('opening the site', e);
} finally {
  await browser.close();
  saver.stop();
  child.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
}

finish();
