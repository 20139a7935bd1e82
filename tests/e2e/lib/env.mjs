// Shared set-up for the browser tests: the daemon binary, a free port,
// Chromium, and the packages installed with the web client.
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// playwright-core and ws come from web/'s lock file, so one npm ci serves both.
const require = createRequire(new URL('../../../web/package.json', import.meta.url));
export const { chromium } = require('playwright-core');
export const WebSocket = require('ws');

export const ROOT = fileURLToPath(new URL('../../../', import.meta.url));
export const DAEMON = process.env.REZOZUD_BIN || `${ROOT}build/rezozud`;
export const CHROMIUM = process.env.CHROMIUM_BIN || '/usr/bin/chromium';

// Without the daemon every browser test fails here, by name of the path
// looked at: a wrong path must not pass for a green run.
if (!existsSync(DAEMON))
  throw new Error(`the daemon is not at ${DAEMON}: build it (scripts/build.sh) or point REZOZUD_BIN at it`);

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

/** Starts the daemon on a free loopback port and waits for its banner. */
export async function startDaemon({ args = [], env = {}, port: wanted } = {}) {
  const port = wanted ?? await freePort();
  const child = spawn(DAEMON, ['--port', String(port), '--host', '127.0.0.1', ...args], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`no banner from the daemon; stderr: ${err}`));
    }, 15000);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('[korveld] canvas at http://')) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`daemon exited with ${code}: ${err}`));
    });
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    port,
    base,
    child,
    stderr: () => err,
    async stop() {
      if (child.exitCode !== null) return;
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 3000);
      await gone;
      clearTimeout(t);
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run',
      // No name outside this machine is ever looked up, so nothing leaves it.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost'],
  });
}

/** Opens the canvas in a new page and waits until it is connected. */
export async function openCanvas(browser, base, { context } = {}) {
  const ctx = context ?? await browser.newContext({ viewport: { width: 1400, height: 900 }, acceptDownloads: true });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(base + '/');
  await page.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 15000 });
  return { page, context: ctx, errors };
}

// What a React panel shows is in the frame its source's React panels share,
// whose data-panels lists their ids, each followed by a space; inside it each
// panel's body carries the panel's id. A Custom panel has a frame of its own.
const sharedFrame = (name) => `iframe.kv-source-frame[data-panels*=":${name} "]`;
/** The frame a panel's content is in, as an element of the page. */
export const panelFrameElement = (page, name, kind = 'React') =>
  page.locator(kind === 'Custom' ? `[data-panel-id$=":${name}"] iframe` : sharedFrame(name));
/** A panel's content: its body in its source's frame, or a Custom panel's document. */
export const panelContent = (page, name, kind = 'React') => (kind === 'Custom'
  ? page.frameLocator(`[data-panel-id$=":${name}"] iframe`).locator('body')
  : page.frameLocator(sharedFrame(name)).locator(`[data-panel-id$=":${name}"]`));

/** A left-button drag in a straight line, in eight steps. */
export async function drag(page, from, to) {
  await page.mouse.move(from[0], from[1]);
  await page.mouse.down();
  await page.mouse.move(to[0], to[1], { steps: 8 });
  await page.mouse.up();
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls fn until it returns a truthy value. */
export async function until(fn, what, timeout = 10000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

/** Pans a page's view (by the wheel, over the empty canvas) until a canvas point is the screen point at 100 %. */
export async function viewAtOrigin(page) {
  const camera = () => page.locator('.kv-world').evaluate((e) => e.style.transform);
  const m = (await camera()).match(/translate\((-?[\d.e-]+)px, (-?[\d.e-]+)px\) scale\(1\)/);
  if (!m) throw new Error(`not at 100 %: ${await camera()}`);
  await page.mouse.move(700, 600);
  await page.mouse.wheel(Number(m[1]), Number(m[2]));
  await until(async () => (await camera()) === 'translate(0px, 0px) scale(1)', 'the view at the canvas origin');
}

/** A daemon, a source that watches every viewer's "draw" diff, and two
 *  canvas pages in one browser: what a test of shared drawing starts from. */
export async function startTwoViewers() {
  const { TestSource } = await import('./source.mjs');
  const daemon = await startDaemon();
  const watcher = new TestSource(daemon.base, { label: 'watcher' });
  await watcher.open();
  const browser = await launchBrowser();
  const a = await openCanvas(browser, daemon.base);
  const b = await openCanvas(browser, daemon.base);
  // These tests speak of canvas points as the screen points they press.
  await viewAtOrigin(a.page);
  await viewAtOrigin(b.page);
  return {
    daemon, watcher, browser, a, b,
    async close() {
      await watcher.close();
      await browser.close();
      await daemon.stop();
    },
  };
}
