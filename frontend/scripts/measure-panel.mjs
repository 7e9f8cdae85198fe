// Measures the panel's first render in headless Chromium: the page is served
// over loopback HTTP from a built dist/ folder with a fake host that answers
// at once, and loaded a number of times.
//   node scripts/measure-panel.mjs [dist folder] [runs]
import { createServer } from 'node:http';
import { readFileSync, existsSync, statSync } from 'node:fs';
import { join, extname, normalize, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const dist = process.argv[2] || join(here, '..', 'dist');
const runs = Number(process.argv[3] || 10);
const MIME = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };
const shim = `<script>window.qvHost={os:'linux',call:()=>Promise.resolve(null),on:()=>()=>{},startDrag(){}};
new MutationObserver((m,o)=>{if(document.querySelector('.panel')){window.__rendered=performance.now();o.disconnect();}}).observe(document,{subtree:true,childList:true});</script>`;

const server = createServer((req, res) => {
  const rel = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html');
  const file = join(dist, rel);
  if (rel.startsWith('..') || !existsSync(file) || !statSync(file).isFile()) {
    res.writeHead(404).end();
    return;
  }
  let body = readFileSync(file);
  if (rel === 'index.html') body = body.toString().replace('<head>', '<head>' + shim);
  res.writeHead(200, { 'content-type': MIME[extname(file)] || 'application/octet-stream' }).end(body);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const url = `http://127.0.0.1:${server.address().port}/?mode=panel`;

const browser = await chromium.launch({
  executablePath: process.env.QV_CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
const page = await (await browser.newContext({ viewport: { width: 306, height: 52 } })).newPage();
const rendered = [];
const painted = [];
for (let i = 0; i < runs; i++) {
  await page.goto(url + '&run=' + i);
  await page.waitForFunction(() => window.__rendered !== undefined && performance.getEntriesByName('first-contentful-paint').length > 0);
  const [r, p] = await page.evaluate(() => [window.__rendered, performance.getEntriesByName('first-contentful-paint')[0].startTime]);
  rendered.push(r);
  painted.push(p);
}
await browser.close();
server.close();
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
console.log(`panel rendered into the DOM: median ${median(rendered).toFixed(0)} ms, max ${Math.max(...rendered).toFixed(0)} ms after navigation start`);
console.log(`panel first contentful paint: median ${median(painted).toFixed(0)} ms, max ${Math.max(...painted).toFixed(0)} ms (${runs} loads)`);
