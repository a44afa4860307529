// Saves the way editors and tools make them, with pages of the site open in a few tabs: a page
// may reload on the first step of a save and ask while the save is under way, so each tab must
// still end on the final content, never stale, never on the 404 page, and load once per save.
// A save in two steps with a pause between that leaves nothing open (a truncation, or the page
// moved aside, then the write 30 ms later) is two changes to every other page, and may load
// those twice. Every save runs on a quiet machine and again with every CPU busy.
// Usage: node saves.test.mjs PATH-TO-FERNVALE [chromium|firefox]

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as h from './harness.mjs';

const binary = process.argv[2];
const { check, fail, finish } = h.runner();

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'fernvale-saves-'));
fs.writeFileSync(path.join(root, 'page.html'), h.page('start'));
fs.writeFileSync(path.join(root, 'other.html'), h.page('other'));
fs.mkdirSync(path.join(root, 'list'));
fs.writeFileSync(path.join(root, 'list', 'readme.txt'), 'readme');

const { child, url } = await h.startServer(binary, root);
const saver = h.startSaver();
const browser = await h.launchBrowser();

// Two tabs of the page being saved, one of another page and one of the listing the saves of a
// tree change, in one browser: four, each with its stream.
const urls = [url + '/page.html', url + '/page.html', url + '/other.html', url + '/list/'];
let context = null;
let tabs = [];
// what the site holds: the page's word, and the trees in the listing
const site = { word: 'start', trees: [] };

// What is wrong with a tab, or null when it shows what it should with its stream open.
function fault(tab, state, before) {
  if (!state) return 'still loading';
  if (state.crashed) return 'tab crashed';
  if (state.text.includes('404 page not found')) return '404 page';
  if (tab.url0.endsWith('/list/')) {
    const listed = (name) => state.text.includes(`${name}/`);
    if (!state.text.includes('readme.txt') || !site.trees.every(listed)) return 'listing behind';
    if (before.trees.some((name) => !site.trees.includes(name) && listed(name))) return 'listing behind';
  } else {
    const want = tab.url0.endsWith('/other.html') ? 'other' : site.word;
    if (state.word !== want) return state.word === before.word ? 'old content' : 'mid-save content';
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
  const ready = async () => (await Promise.all(tabs.map(async (t) => !fault(t, await h.tabState(t), site) &&
    Date.now() - t.lastActivity > 150))).every(Boolean);
  if (!leftBehind && await h.until(ready, 3000, 'tabs to settle').catch(() => false)) return;
  try {
    for (const t of tabs) {
      if (fault(t, await h.tabState(t), site)) await h.load(t, t.url0);
    }
    await h.until(ready, 5000, 'tabs to settle after loading them again');
  } catch {
    await openTabs();
    await h.until(ready, 5000, 'tabs to settle in a new browser context');
  }
}

// Every CPU busy with a loop of its own, at the browser's priority; stopped by the function given,
// and by itself once this process has gone (a test killed from outside runs no clean-up).
const spin = 'const parent = process.ppid; for (let i = 1; ; i++) if (i % 1e7 === 0 && process.ppid !== parent) break;';
function busyMachine() {
  const hogs = os.cpus().map(() => spawn(process.execPath, ['-e', spin], { stdio: 'ignore' }));
  return () => hogs.forEach((hog) => hog.kill('SIGKILL'));
}

// the saves in two steps, and the loads a tab may make for one of them
const twoSteps = ['truncated, pause 30 ms, written', 'moved aside, pause 30 ms, written, the old removed'];

let serial = 0;
async function trialsOf(pattern, trials, busy) {
  const mostLoads = twoSteps.includes(pattern) ? 2 : 1;
  await check(`${h.browserName}, ${busy ? 'every CPU busy' : 'quiet'}: ${pattern}: every open page ends on the final content, loading ${mostLoads === 1 ? 'once' : 'at most twice'}, ${trials} trials`, async () => {
    let failedTrials = 0;
    const kinds = new Map();
    let leftBehind = false;
    const took = [];
    const stop = busy ? busyMachine() : () => {};
    try {
      for (let trial = 1; trial <= trials; trial++) {
        await settle(leftBehind);
        const before = { word: site.word, trees: [...site.trees] };
        const loads = tabs.map((t) => t.loads);
        const word = `w${++serial}`;
        took.push((await saver.save(pattern, root, word)).tookMs);
        if (pattern.startsWith('rm -rf')) site.trees = [];
        else if (pattern.includes('tree') || pattern.startsWith('mkdir')) site.trees.push(word);
        else site.word = word;
        const faults = async () => Promise.all(tabs.map(async (t) => fault(t, await h.tabState(t), before)));
        // the 404 page is plain text, without the script: a tab there can never leave it
        const over = async () => (await faults()).every((f) => !f || f === '404 page');
        await h.until(over, 5000, 'the final content').catch(() => {});
        await h.sleep(300);  // a second load would have begun by now
        const left = (await faults()).filter(Boolean);
        tabs.forEach((t, i) => { if (t.loads - loads[i] > mostLoads) left.push(`${t.loads - loads[i]} loads`); });
        leftBehind = left.length > 0;
        if (!leftBehind) continue;
        failedTrials++;
        for (const f of left) kinds.set(f, (kinds.get(f) ?? 0) + 1);
      }
    } finally {
      stop();
    }
    const detail = [...kinds].map(([k, n]) => `${n} ${k}`).join(', ');
    took.sort((a, b) => a - b);
    console.log(`     ${failedTrials} of ${trials} trials failed${detail ? ` (${detail})` : ''};` +
      ` the saves took ${took[trials >> 1]} ms (median), ${took[trials - 1]} ms at most`);
    if (failedTrials > 0) throw new Error(`${failedTrials} of ${trials} trials left a page behind (${detail})`);
  });
}

const patterns = ['in place', 'a temporary file renamed over it', "vim's backup: moved aside, written, the backup removed",
  'removed, then made anew', 'truncated, pause 30 ms, written', 'moved aside, pause 30 ms, written, the old removed',
  'half written, pause 20 ms, the rest written', '100 rewrites over 300 ms',
  'mkdir -p of three levels, and a file at the bottom', 'a tree made elsewhere, moved in',
  'rm -rf of every tree in the listing'];
try {
  await openTabs();
  for (const pattern of patterns) await trialsOf(pattern, 8, false);
  for (const pattern of patterns) await trialsOf(pattern, 4, true);
} catch (e) {
  fail('opening the site', e);
} finally {
  await browser.close();
  saver.stop();
  child.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
}

finish();
