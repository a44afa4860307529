// Live reload in a real browser: headless Chromium from Debian, driven by playwright-core.
// Usage: node reload.test.mjs PATH-TO-FERNVALE
// Every wait is bounded; the server and the browser are ended by the script.

import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const binary = process.argv[2];
const results = [];

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function startServer(root) {
  const port = await freePort();
  const child = spawn(binary, ['-root', root, '-listen', `127.0.0.1:${port}`], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no banner within 5 s')), 5000);
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('live reload: enabled')) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.on('exit', (code) => reject(new Error(`fernvale exited with ${code}`)));
  });
  return { child, url: `http://127.0.0.1:${port}` };
}

// Resolves when the page's event stream has been answered (its "data: ready" is flushed
// together with the headers).
function streamOpened(page) {
  return page.waitForResponse((r) => r.url().endsWith('/events') && r.status() === 200, { timeout: 10000 });
}

async function check(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    results.push({ name, ok: false });
    console.log(`FAIL ${name}: ${e.message}`);
  }
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'fernvale-browser-'));
const page1 = (word) => `<!doctype html><html><head><title>t</title></head><body><h1 id="word">${word}</h1></body></html>`;
fs.writeFileSync(path.join(root, 'index.html'), page1('one'));
fs.mkdirSync(path.join(root, 'folder'));
fs.writeFileSync(path.join(root, 'folder', 'first.txt'), 'first');

const { child, url } = await startServer(root);
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});

try {
  const page = await browser.newPage();

  await check('a page reloads when its file is written in place', async () => {
    let opened = streamOpened(page);
    await page.goto(url + '/');
    await opened;
    opened = streamOpened(page);
    fs.writeFileSync(path.join(root, 'index.html'), page1('two'));
    await page.waitForFunction(() => document.getElementById('word')?.textContent === 'two', null, { timeout: 10000 });
    await opened;
  });

  await check('a page reloads when its file is replaced by a rename', async () => {
    const opened = streamOpened(page);
    const tmp = path.join(root, '.index.html.swp');
    fs.writeFileSync(tmp, page1('three'));
    fs.renameSync(tmp, path.join(root, 'index.html'));
    await page.waitForFunction(() => document.getElementById('word')?.textContent === 'three', null, { timeout: 10000 });
    await opened;
  });

  await check('a directory listing reloads when an entry appears', async () => {
    const listing = await browser.newPage();
    const opened = streamOpened(listing);
    await listing.goto(url + '/folder/');
    await opened;
    fs.writeFileSync(path.join(root, 'folder', 'second.txt'), 'second');
    await listing.waitForFunction(() => document.body.textContent.includes('second.txt'), null, { timeout: 10000 });
    await listing.close();
  });

  await check('a page idle for 35 s still reloads on the next change', async () => {
    // the current stream is older than the server's 30 s write time-out by then
    await new Promise((r) => setTimeout(r, 35000));
    fs.writeFileSync(path.join(root, 'index.html'), page1('four'));
    await page.waitForFunction(() => document.getElementById('word')?.textContent === 'four', null, { timeout: 10000 });
  });
} finally {
  await browser.close();
  child.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
}

const passed = results.filter((r) => r.ok).length;
const failed = results.length - passed;
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
