// What the browser tests share: a fernvale on a free port, a real browser (Debian's Chromium
// through playwright-core, or Debian's Firefox ESR through puppeteer-core over WebDriver BiDi;
// neither library downloads a browser), tabs that report on their own event stream, and a small
// check runner. Every wait here is bounded.
//
// A test script takes the server's path and the browser to drive: node X.test.mjs FERNVALE
// [chromium|firefox]. Both browsers keep six HTTP/1.1 connections per host and per browser
// context, as the tabs of one real browser window share one pool.

import { chromium } from 'playwright-core';
import { fork, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts fernvale on `port` (a free one when none is given) and waits for its banner.
export async function startServer(binary, root, port = 0) {
  port ||= await freePort();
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
  return { child, port, url: `http://127.0.0.1:${port}` };
}

// The browser a test script was asked to drive (its second argument), Chromium by default.
export const browserName = process.argv[3] ?? 'chromium';
if (!['chromium', 'firefox'].includes(browserName)) {
  console.log(`FAIL no such browser: ${browserName}`);
  process.exit(2);
}

// The browser's program: FERNVALE_CHROMIUM or FERNVALE_FIREFOX when set, else the first of
// Debian's names found on PATH.
function browserPath(name) {
  const set = process.env[name === 'firefox' ? 'FERNVALE_FIREFOX' : 'FERNVALE_CHROMIUM'];
  if (set) return set;
  const names = name === 'firefox' ? ['firefox-esr', 'firefox'] : ['chromium', 'chromium-browser'];
  for (const dir of (process.env.PATH ?? '/usr/bin').split(':')) {
    for (const n of names) {
      const candidate = `${dir}/${n}`;
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error(`no ${names.join(' or ')} on PATH`);
}

// Starts the browser `name` headless. What comes back has newContext() and close().
export async function launchBrowser(name = browserName) {
  if (name === 'firefox') {
    const { default: puppeteer } = await import('puppeteer-core');
    const native = await puppeteer.launch({
      browser: 'firefox', protocol: 'webDriverBiDi', executablePath: browserPath('firefox'), headless: true,
    });
    return {
      name, native,
      newContext: async () => new tabContext(name, await native.createBrowserContext()),
      close: () => native.close(),
    };
  }
  const native = await chromium.launch({
    executablePath: browserPath('chromium'),
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return {
    name, native,
    newContext: async () => {
      const context = await native.newContext();
      await context.addInitScript(instrument);
      return new tabContext(name, context);
    },
    close: () => native.close(),
  };
}

// One browser context (one connection pool) whose tabs run instrument() in every document. It
// can hold back the tabs' event streams, so that pages load before any stream takes a connection.
class tabContext {
  constructor(name, native) {
    this.name = name;
    this.native = native;
    this.pages = [];
    this.held = null;  // while streams are held: what lets each go
  }

  async newPage() {
    const page = await this.native.newPage();
    if (this.name === 'firefox') {
      await page.evaluateOnNewDocument(instrument);
      if (this.held) await this.#holdOn(page);
    }
    this.pages.push(page);
    return page;
  }

  async #holdOn(page) {
    const pass = (request) => {
      if (this.held && isStreamURL(request.url())) this.held.push(() => request.continue());
      else request.continue();
    };
    page.holding = pass;
    page.on('request', pass);
    await page.setRequestInterception(true);
  }

  async #letGo(page) {
    if (!page.holding || page.isClosed()) return;
    page.off('request', page.holding);
    page.holding = null;
    await page.setRequestInterception(false);
  }

  // Holds every event stream that tabs ask for from now on, until releaseStreams().
  async holdStreams() {
    this.held = [];
    if (this.name === 'firefox') {
      for (const page of this.pages) await this.#holdOn(page);
    } else {
      await this.native.route('**/events*', (route) => this.held.push(() => route.continue()));
    }
  }

  // How many streams are held.
  heldCount() {
    return this.held?.length ?? 0;
  }

  // Lets the held streams go, and those to come pass.
  async releaseStreams() {
    const held = this.held ?? [];
    this.held = null;
    await Promise.all(held.map((go) => go()));
    if (this.name === 'firefox') {
      await Promise.all(this.pages.map((p) => this.#letGo(p)));
    } else {
      await this.native.unroute('**/events*');
    }
  }

  close() {
    return this.native.close();
  }
}

const isStreamURL = (url) => {
  try {
    return new URL(url).pathname === '/events';
  } catch {
    return false;
  }
};

// Runs in every document before the page's own script: the page's EventSource tells the window
// when its response has come (window.__stream), and the first frame drawn after the document is
// parsed is timed (wall clock, comparable with Date.now() in Node) in window.__shownAt and in a
// log that outlives reloads: sessionStorage '__shown', [word, time] pairs.
function instrument() {
  const Native = window.EventSource;
  if (Native) {
    window.EventSource = function (url, init) {
      const es = new Native(url, init);
      window.__stream = 'connecting';
      es.addEventListener('open', () => { window.__stream = 'open'; });
      es.addEventListener('error', () => { window.__stream = 'error'; });
      return es;
    };
    window.EventSource.prototype = Native.prototype;
  }
  // [word, loaded, drawn]: when the document was parsed, and when its first frame was drawn
  // (a tab that is not in view, as Firefox's other tabs, may draw it only once it is looked at)
  const logged = (update) => {
    try {
      const log = JSON.parse(sessionStorage.getItem('__shown') || '[]').slice(-50);
      update(log);
      sessionStorage.setItem('__shown', JSON.stringify(log));
    } catch {
      // no storage for this document
    }
  };
  addEventListener('DOMContentLoaded', () => {
    const word = document.getElementById('word')?.textContent ?? null;
    const loadedAt = Date.now();
    logged((log) => log.push([word, loadedAt, null]));
    requestAnimationFrame(() => {
      window.__shownAt = Date.now();
      logged((log) => {
        const entry = log.findLast((e) => e[1] === loadedAt);
        if (entry) entry[2] = window.__shownAt;
      });
    });
  });
}

// A new browser context (one connection pool) of `browser`.
export function openContext(browser) {
  return browser.newContext();
}

const isStream = (request) => isStreamURL(request.url());

// Counts a tab's main-frame loads in page.loads, and keeps in page.lastActivity when it last
// asked for a document or an event stream, or got one.
export function track(page) {
  page.loads = 0;
  page.lastActivity = Date.now();
  page.on('request', (r) => {
    const main = r.isNavigationRequest() && r.frame() === page.mainFrame();
    if (main) page.loads++;
    if (main || isStream(r)) page.lastActivity = Date.now();
  });
  page.on('response', (r) => {
    if (isStream(r.request())) page.lastActivity = Date.now();
  });
  page.crashed = false;
  page.on('crash', () => { page.crashed = true; });  // Chromium's
  page.on('error', () => { page.crashed = true; });  // Firefox's
  page.on('framenavigated', (f) => {
    if (f === page.mainFrame()) page.lastActivity = Date.now();
  });
  return page;
}

// Loads url in page; throws when the server answers with anything but 200 (or 304, a copy the
// browser kept and the server confirmed).
export async function load(page, url, timeout = 5000) {
  const response = await page.goto(url, { waitUntil: 'domcontentloaded', timeout });
  if (response?.status() !== 200 && response?.status() !== 304) throw new Error(`${url} answered ${response?.status()} to ${browserName}`);
}

// Waits until fn() holds in page's current document; throws after timeoutMs.
export function waitForFunction(page, fn, timeoutMs, arg) {
  return browserName === 'firefox'
    ? page.waitForFunction(fn, { timeout: timeoutMs, polling: 'raf' }, arg)
    : page.waitForFunction(fn, arg, { timeout: timeoutMs });
}

export async function openTab(context, url, { waitStream = true, timeout = 5000 } = {}) {
  const page = track(await context.newPage());
  await load(page, url, timeout);
  if (waitStream) await until(async () => (await tabState(page))?.stream === 'open', timeout, `stream of ${url}`);
  return page;
}

// What a tab shows now, or null while it is between documents. A tab whose reload waits for a
// connection may not answer at all, hence the time limit.
export async function tabState(page, timeoutMs = 500) {
  if (page.crashed) return { crashed: true, word: null, text: '', stream: null, marked: false, shownAt: null };
  let timer;
  try {
    return await Promise.race([page.evaluate(() => ({
      word: document.getElementById('word')?.textContent ?? null,
      text: document.body ? document.body.innerText : '',
      stream: window.__stream ?? null,
      marked: window.__marked === true,
      shownAt: window.__shownAt ?? null,
    })), new Promise((resolve) => { timer = setTimeout(() => resolve(null), timeoutMs); })]);
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

// The first time a document of the tab showing word, parsed at or after since (ms), was drawn;
// null when none was drawn within 2 s. A tab that is in view draws at once.
export function shownTime(page, word, since) {
  return loggedTime(page, word, since, 2);
}

// The first time a document of the tab showing word was parsed, at or after since (ms): the new
// content is in the tab, and shows as soon as the tab is looked at. Null when none came in 2 s.
export function loadedTime(page, word, since) {
  return loggedTime(page, word, since, 1);
}

async function loggedTime(page, word, since, field) {
  const find = async () => {
    const log = await bounded(page.evaluate(() => JSON.parse(sessionStorage.getItem('__shown') || '[]')), 2000,
      'reading what a tab has shown');
    return log.find((e) => e[0] === word && e[1] >= since && e[field] !== null)?.[field] ?? null;
  };
  return until(find, 2000, `the tab to show ${word}`).catch(() => null);
}

// Marks the current document of each tab, so that a reload shows as the mark's absence. A tab in
// the middle of a reload (a copy may load once for nothing) is marked once its new document is in.
export async function mark(pages) {
  const markOne = async (p) => {
    const deadline = Date.now() + 2000;
    for (;;) {
      try {
        return await bounded(p.evaluate(() => { window.__marked = true; }), Math.max(deadline - Date.now(), 1),
          'marking a tab');
      } catch (e) {
        if (!/context was destroyed|navigation/i.test(e.message) || Date.now() >= deadline) throw e;
        await sleep(50);
      }
    }
  };
  await Promise.all(pages.map(markOne));
}

export async function bounded(promise, timeoutMs, what) {
  let timer;
  try {
    return await Promise.race([promise, new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} took over ${timeoutMs} ms`)), timeoutMs);
    })]);
  } finally {
    clearTimeout(timer);
  }
}

// Polls cond() until it is truthy; throws after timeoutMs naming what was awaited.
export async function until(cond, timeoutMs, what, intervalMs = 20) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() >= deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(intervalMs);
  }
}

export function runner() {
  const results = [];
  return {
    results,
    async check(name, fn) {
      const started = Date.now();
      try {
        await fn();
        results.push({ name, ok: true });
        console.log(`ok   ${name} (${Date.now() - started} ms)`);
      } catch (e) {
        results.push({ name, ok: false });
        console.log(`FAIL ${name}: ${e.message}`);
      }
    },
    // a step outside any check went wrong: counted as a failure, so the run fails
    fail(what, e) {
      results.push({ name: what, ok: false });
      console.log(`FAIL ${what}: ${e.message}`);
    },
    finish() {
      const passed = results.filter((r) => r.ok).length;
      const failed = results.length - passed;
      console.log(`${passed} passed, ${failed} failed`);
      process.exit(failed === 0 && passed > 0 ? 0 : 1);
    },
  };
}

export const page = (word, extra = '') =>
  `<!doctype html><html><head><title>t</title></head><body><h1 id="word">${word}</h1>${extra}</body></html>`;

// Writes into `dir` (made here) an app of `modules` ES modules, each importing the next, so that
// the browser asks for them in turn, and its index.html; the last sets window.__appDone to the
// time it ran.
export function writeModuleApp(dir, modules) {
  fs.mkdirSync(dir);
  for (let i = 0; i < modules; i++) {
    const next = i + 1 < modules ? `import './m${i + 1}.js';\n` : 'window.__appDone = Date.now();\n';
    fs.writeFileSync(`${dir}/m${i}.js`, `${next}export const n${i} = ${i};\n`);
  }
  fs.writeFileSync(`${dir}/index.html`,
    '<!doctype html><html><head><title>app</title></head><body><h1 id="word">app</h1>' +
    '<script type="module" src="m0.js"></script></body></html>');
}

// A separate process that saves files on request, so that the pauses inside a save keep their
// length however busy this process is with the browser's events.
export function startSaver() {
  const child = fork(new URL('./saver.mjs', import.meta.url), [], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  let next = 0;
  const waiting = new Map();
  child.on('message', (m) => {
    const settle = waiting.get(m.id);
    waiting.delete(m.id);
    if (m.error) settle?.reject(new Error(m.error));
    else settle?.resolve(m);
  });
  return {
    // resolves to { startedAt, tookMs } once the save `pattern` of saver.mjs has put `word` in
    // place under `root`
    save(pattern, root, word) {
      const id = next++;
      return bounded(new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        child.send({ id, pattern, root, word });
      }), 10000, `saving ${pattern}`);
    },
    stop() {
      child.kill('SIGKILL');
    },
  };
}
