// Saves files the way editors and builds do, on request from the browser tests (startSaver in
// harness.mjs), in a process of its own so that the pauses inside a save keep their length.
// Each save ends with page(finalWord) in place.

import fs from 'node:fs';
import os from 'node:os';
import { page, sleep } from './harness.mjs';

// ahead of the browser's processes where allowed, so that a 30 ms pause stays near 30 ms
try {
  os.setPriority(-10);
} catch {
  // an ordinary user may not raise it: the pauses are reported as they were
}

const saves = {
  'in place': async (file, finalWord) => {
    fs.writeFileSync(file, page(finalWord));
  },
  'truncate, pause 30 ms, write': async (file, finalWord) => {
    fs.writeFileSync(file, '');
    await sleep(30);
    fs.writeFileSync(file, page(finalWord));
  },
  'move aside, pause 30 ms, write, remove the old': async (file, finalWord) => {
    fs.renameSync(file, file + '.old');
    await sleep(30);
    fs.writeFileSync(file, page(finalWord));
    fs.rmSync(file + '.old');
  },
  '100 rewrites over 300 ms': async (file, finalWord) => {
    const start = Date.now();
    for (let i = 0; i < 100; i++) {
      const due = start + (i * 300) / 99;
      if (due > Date.now()) await sleep(due - Date.now());
      fs.writeFileSync(file, page(i === 99 ? finalWord : `${finalWord}-${i}`));
    }
  },
};

process.on('message', async ({ id, pattern, file, finalWord }) => {
  const startedAt = Date.now();
  try {
    await saves[pattern](file, finalWord);
    process.send({ id, startedAt, tookMs: Date.now() - startedAt });
  } catch (e) {
    process.send({ id, error: `${pattern}: ${e.message}` });
  }
});
process.on('disconnect', () => process.exit(0));
