// Saves files the way editors and builds do, on request from the browser tests (startSaver in
// harness.mjs), in a process of its own so that the pauses inside a save keep their length.
// Each save works in a site root: its page.html, and its directory list/ (a listing).

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { page, sleep } from './harness.mjs';

// ahead of the browser's processes where allowed, so that a 30 ms pause stays near 30 ms
try {
  os.setPriority(-10);
} catch {
  // an ordinary user may not raise it: the pauses are reported as they were
}

// Each ends with page(word) in root/page.html, or, for the saves of a tree, with root/list/word
// made (or every tree in root/list removed).
const saves = {
  'in place': async (root, word) => {
    fs.writeFileSync(path.join(root, 'page.html'), page(word));
  },
  'a temporary file renamed over it': async (root, word) => {
    fs.writeFileSync(path.join(root, '.page.html.tmp'), page(word));
    fs.renameSync(path.join(root, '.page.html.tmp'), path.join(root, 'page.html'));
  },
  "vim's backup: moved aside, written, the backup removed": async (root, word) => {
    const file = path.join(root, 'page.html');
    fs.renameSync(file, `${file}~`);
    fs.writeFileSync(file, page(word));
    fs.rmSync(`${file}~`);
  },
  'removed, then made anew': async (root, word) => {
    const file = path.join(root, 'page.html');
    fs.rmSync(file);
    fs.writeFileSync(file, page(word));
  },
  'truncated, pause 30 ms, written': async (root, word) => {
    const file = path.join(root, 'page.html');
    fs.writeFileSync(file, '');
    await sleep(30);
    fs.writeFileSync(file, page(word));
  },
  'moved aside, pause 30 ms, written, the old removed': async (root, word) => {
    const file = path.join(root, 'page.html');
    fs.renameSync(file, `${file}.old`);
    await sleep(30);
    fs.writeFileSync(file, page(word));
    fs.rmSync(`${file}.old`);
  },
  'half written, pause 20 ms, the rest written': async (root, word) => {
    const text = page(word);
    const fd = fs.openSync(path.join(root, 'page.html'), 'w');
    fs.writeSync(fd, text.slice(0, text.length >> 1));
    await sleep(20);
    fs.writeSync(fd, text.slice(text.length >> 1));
    fs.closeSync(fd);
  },
  '100 rewrites over 300 ms': async (root, word) => {
    const file = path.join(root, 'page.html');
    const start = performance.now();
    for (let i = 0; i < 100; i++) {
      // paced by the clock, not by timers, which this process's own work can hold up for tens of
      // milliseconds: the rewrites come 3 ms apart, as a tool's do
      const due = start + (i * 300) / 99;
      while (performance.now() < due) {
        // the next rewrite is due
      }
      fs.writeFileSync(file, page(i === 99 ? word : `${word}-${i}`));
    }
  },
  'mkdir -p of three levels, and a file at the bottom': async (root, word) => {
    const bottom = path.join(root, 'list', word, 'a', 'b');
    fs.mkdirSync(bottom, { recursive: true });
    fs.writeFileSync(path.join(bottom, 'f.txt'), word);
  },
  'a tree made elsewhere, moved in': async (root, word) => {
    const made = path.join(path.dirname(root), `${path.basename(root)}-made-${word}`);
    fs.mkdirSync(path.join(made, 'a', 'b'), { recursive: true });
    fs.writeFileSync(path.join(made, 'a', 'b', 'f.txt'), word);
    fs.renameSync(made, path.join(root, 'list', word));
  },
  'rm -rf of every tree in the listing': async (root) => {
    const list = path.join(root, 'list');
    for (const name of fs.readdirSync(list)) {
      if (name !== 'readme.txt') fs.rmSync(path.join(list, name), { recursive: true, force: true });
    }
  },
};

process.on('message', async ({ id, pattern, root, word }) => {
  const startedAt = Date.now();
  try {
    await saves[pattern](root, word);
    process.send({ id, startedAt, tookMs: Date.now() - startedAt });
  } catch (e) {
    process.send({ id, error: `${pattern}: ${e.message}` });
  }
});
process.on('disconnect', () => process.exit(0));
