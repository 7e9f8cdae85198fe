// Shared pieces of the browser tests: one headless Chromium, the built page
// served from memory under a fixed origin, the fake host, and screenshots.
import { readFileSync, existsSync, mkdirSync, statSync } from 'node:fs';
import { dirname, join, extname, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { operationId } from '../scripts/fnv1a.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const frontendDir = join(here, '..');
export const distDir = process.env.QV_PAGE_DIST || join(frontendDir, 'dist');
export const artefactsDir = process.env.QV_PAGE_ARTIFACTS || join(frontendDir, 'test-artifacts');
const chromiumPath = process.env.QV_CHROMIUM || '/usr/bin/chromium';
export const ORIGIN = 'http://qv.test';

const fakeHostSource = readFileSync(join(here, 'fake-host.js'), 'utf8').trim();
export const operationNames = readFileSync(join(frontendDir, 'src/bridge/operations.txt'), 'utf8')
  .split('\n')
  .map((l) => l.trim())
  .filter((l) => l && !l.startsWith('#'));
const ids = Object.fromEntries(operationNames.map((n) => [n, operationId(n)]));

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

let browser;
let current;
export async function launch() {
  if (!existsSync(join(distDir, 'index.html'))) {
    throw new Error(`no built page in ${distDir}: build the project (or npm run build) first`);
  }
  if (!existsSync(chromiumPath)) throw new Error(`no Chromium at ${chromiumPath}: run scripts/setup`);
  mkdirSync(artefactsDir, { recursive: true });
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return browser;
}

export async function close() {
  await browser?.close();
}

let nextAnswers = {};

async function serve(route) {
  const url = new URL(route.request().url());
  let rel = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
  rel = normalize(rel);
  const file = join(distDir, rel);
  if (rel.startsWith('..') || !existsSync(file) || !statSync(file).isFile()) {
    await route.fulfill({ status: 404, body: 'not found' });
    return;
  }
  let body = readFileSync(file);
  if (rel === 'index.html') {
    // The fake host goes in front of the page's own scripts, as the
    // program's host puts its bridge there.
    const shim = `<script>(${fakeHostSource})(${JSON.stringify({ ids, answers: nextAnswers })});</script>`;
    body = body.toString('utf8').replace('<head>', '<head>' + shim);
  }
  await route.fulfill({ status: 200, contentType: MIME[extname(file)] || 'application/octet-stream', body });
}

const contexts = {};
async function contextFor(clock) {
  const key = clock ? 'clock' : 'real';
  if (contexts[key]) return contexts[key];
  const context = await browser.newContext({ locale: 'ru-RU', timezoneId: 'UTC' });
  await context.route(ORIGIN + '/**', serve);
  const page = await context.newPage();
  page.setDefaultTimeout(10_000);
  if (clock) {
    await page.clock.install({ time: new Date('2026-03-01T10:00:00Z') });
    await page.clock.pauseAt(new Date('2026-03-01T10:00:01Z'));
  }
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  contexts[key] = { context, page, errors };
  return contexts[key];
}

/**
 * Loads the page afresh with the fake host answering `answers`. With
 * `clock`, timers are fake and paused: the test moves time on. One page is
 * reused for every test (starting a renderer is slow on a busy machine).
 */
export async function openPage({ mode = 'main', answers = {}, clock = true, viewport } = {}) {
  const { page, errors } = await contextFor(clock);
  errors.length = 0;
  await page.setViewportSize(viewport || (mode === 'panel' ? { width: 306, height: 52 } : { width: 800, height: 600 }));
  nextAnswers = answers;
  await page.goto(`${ORIGIN}/?mode=${mode}`);
  // Let the first frames' effects run (start-up calls, subscriptions).
  if (clock) await page.clock.runFor(100);
  const h = {
    clock,
    page,
    errors,
    calls: (name) => page.evaluate((n) => window.__qv.calls(n), name),
    callNames: () => page.evaluate(() => window.__qv.log.filter((e) => e.kind === 'call').map((e) => e.name)),
    log: () => page.evaluate(() => window.__qv.log.map((e) => e.kind + ':' + e.name)),
    set: (name, answer) => page.evaluate(([n, a]) => window.__qv.set(n, a), [name, answer]),
    settle: (name, answer) => page.evaluate(([n, a]) => window.__qv.settle(n, a), [name, answer]),
    emit: (name, data) => page.evaluate(([n, d]) => window.__qv.emit(n, d), [name, data]),
    text: () => page.locator('body').innerText(),
    screen: () => page.evaluate(() => document.querySelector('[data-screen]')?.getAttribute('data-screen') ?? null),
    run: (ms) => page.clock.runFor(ms),
    close: async () => {
      await page.goto('about:blank');
    },
  };
  current = h;
  return h;
}

/** Polls `fn` (real time) until it returns something truthy. */
export async function until(fn, what = 'condition', timeoutMs = 8000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      // With a paused fake clock, let a frame's worth of time pass so that
      // the page's effects (run after a frame) take place.
      if (current?.clock) await current.page.clock.runFor(17);
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 15));
  }
}

export async function untilText(h, text) {
  return until(async () => (await h.text()).includes(text), `text "${text}"`);
}

/** Lets pending promises of the page settle. */
export async function settleMicrotasks(h) {
  await h.page.evaluate(() => new Promise((r) => queueMicrotask(r)));
  await h.page.evaluate(() => 0);
}

let probe;
/** Saves a screenshot and returns how many distinct colours it holds. */
export async function screenshot(h, name) {
  const path = join(artefactsDir, name + '.png');
  const buf = await h.page.screenshot({ path });
  if (!probe) {
    const ctx = await browser.newContext();
    probe = await ctx.newPage();
  }
  return probe.evaluate(async (b64) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + b64;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    const seen = new Set();
    for (let i = 0; i < d.length; i += 4) seen.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]);
    return seen.size;
  }, buf.toString('base64'));
}
