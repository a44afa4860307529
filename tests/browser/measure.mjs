// How fast a save shows in the browser, and how many times each tab loads its page per save.
// Not a test: it prints figures. Usage: node measure.mjs PATH-TO-FERNVALE [SAVES-PER-ROW]
//
// For each save pattern, with one, three and six tabs of the saved page in one browser (with six,
// two are polled: their browser keeps four streams):
//   shown    from just before the save's first write until a tab drew the final content (the
//            first animation frame of that document), median and p90 over every tab of every save
//   slowest  the same for the last tab of each save to get there
//   loads    main-frame page loads per tab per save, cancelled ones included
// A save counts as timed out when a tab does not show the final content within 5 s (its loads
// still count); a row whose first two saves time out stops there.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as h from './harness.mjs';

const binary = process.argv[2];
const savesPerRow = Number(process.argv[3] ?? 10);

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'fernvale-measure-'));
const file = path.join(root, 'page.html');
fs.writeFileSync(file, h.page('start'));

const { child, url } = await h.startServer(binary, root);
const saver = h.startSaver();
const browser = await h.launchBrowser();
let current = 'start';
let serial = 0;

const quantile = (xs, q) => {
  if (xs.length === 0) return null;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const ms = (x) => (x === null ? '-' : `${Math.round(x)} ms`);

async function openTabs(count) {
  const context = await h.openContext(browser);
  const tabs = [];
  for (let i = 0; i < count; i++) tabs.push(await h.openTab(context, url + '/page.html'));
  return { context, tabs };
}

// every tab on the current content with its stream opened (held, or polled), and quiet for 300 ms
async function settled(tabs, timeoutMs) {
  return h.until(async () => (await Promise.all(tabs.map(async (t) => {
    const s = await h.tabState(t);
    return s && s.word === current && s.stream && Date.now() - t.lastActivity > 300;
  }))).every(Boolean), timeoutMs, 'the tabs to settle').then(() => true, () => false);
}

async function row(count, pattern) {
  let { context, tabs } = await openTabs(count);
  const shown = [];
  const slowest = [];
  const loads = [];
  let timedOut = 0;
  let done = 0;
  try {
    while (done < savesPerRow && !(done === 2 && timedOut === 2)) {
      if (!(await settled(tabs, 3000))) {
        await context.close();
        ({ context, tabs } = await openTabs(count));
      }
      const before = tabs.map((t) => t.loads);
      const word = `m${++serial}`;
      const { startedAt } = await saver.save(pattern, root, word);
      current = word;
      done++;
      if (!(await settled(tabs, 5000))) {
        timedOut++;
        loads.push(...tabs.map((t, i) => t.loads - before[i]));
        continue;
      }
      const times = await Promise.all(tabs.map((t) => h.shownTime(t, word, startedAt)));
      if (times.some((t) => t === null)) throw new Error('a tab showed the final content without a record of it');
      const took = times.map((t) => t - startedAt);
      shown.push(...took);
      slowest.push(Math.max(...took));
      loads.push(...tabs.map((t, i) => t.loads - before[i]));
    }
  } finally {
    await context.close();
  }
  const meanLoads = loads.length ? (loads.reduce((a, b) => a + b, 0) / loads.length).toFixed(2) : '-';
  console.log([`${count} tab${count > 1 ? 's' : ' '}`.padEnd(7), pattern.padEnd(48), `${done}`.padStart(5),
    `${timedOut}`.padStart(9), ms(quantile(shown, 0.5)).padStart(8), ms(quantile(shown, 0.9)).padStart(8),
    ms(quantile(slowest, 0.5)).padStart(8), ms(quantile(slowest, 0.9)).padStart(8), `${meanLoads}`.padStart(6),
    `${loads.length ? Math.max(...loads) : '-'}`.padStart(4)].join(' '));
}

try {
  console.log(`${'tabs'.padEnd(7)} ${'save'.padEnd(48)} saves timed out   shown     p90  slowest     p90  loads  max`);
  for (const pattern of ['in place', 'truncated, pause 30 ms, written',
    'moved aside, pause 30 ms, written, the old removed', 'half written, pause 20 ms, the rest written',
    '100 rewrites over 300 ms']) {
    for (const count of [1, 3, 6]) await row(count, pattern);
  }
} finally {
  await browser.close();
  saver.stop();
  child.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
}
