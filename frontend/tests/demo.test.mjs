// The demo tour, as a new user takes it: `scripts/run --demo` on the
// programs of an existing build tree, without a desktop session, and the
// page in headless Chromium. Sign-in with the demo key reaches the main
// screen (the notification server of the demo answers the permissions
// check), a 10 s recording from the panel carries the demo's speech and
// reaches the recording server, the share link and the problem report reach
// the stand-in web application, and SIGTERM ends everything with exit code 0
// and removes the demo's folder.
//
// QV_BUILD_DIR names the build tree (set by CTest).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { operationId } from '../scripts/fnv1a.mjs';
import { bound, sleep, until as waitUntil } from './waits.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const runScript = join(here, '..', '..', 'scripts', 'run');
const buildDir = process.env.QV_BUILD_DIR;
const chromiumPath = process.env.QV_CHROMIUM || '/usr/bin/chromium';
const artefactsDir = process.env.QV_PAGE_ARTIFACTS;

let home;
let demo;
let out = '';
let browser;

const until = (fn, what, timeoutMs = 30_000) => waitUntil(fn, what, timeoutMs, () => `\n--- demo output:\n${out}`);

// A value the demo printed: the first group of `re` in its output.
const printed = (re) => out.match(re)?.[1];

function files(folder) {
  if (!existsSync(folder)) return [];
  return readdirSync(folder, { recursive: true })
    .map((f) => join(folder, f))
    .filter((f) => statSync(f).isFile());
}

// The loudest level of an audio file in dBFS, by ffmpeg's volumedetect.
function maxVolume(file) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-nostats', '-i', file, '-af', 'volumedetect', '-f', 'null', '-'], {
    encoding: 'utf8',
  });
  const m = r.stderr.match(/max_volume: (-?[\d.]+|-inf) dB/);
  return m ? Number(m[1] === '-inf' ? -Infinity : m[1]) : -Infinity;
}

async function keep(page, name) {
  if (!artefactsDir) return;
  await page.screenshot({ path: join(artefactsDir, `demo-${name}.png`) });
}

before(async () => {
  assert.ok(buildDir && existsSync(join(buildDir, 'src/main/quorvane')), `QV_BUILD_DIR must name a build tree (got ${buildDir})`);
  home = mkdtempSync(join(tmpdir(), 'qv-demo-home-'));
  const env = { PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8' };
  demo = spawn(runScript, ['--demo', '--build', buildDir], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  demo.stdout.on('data', (d) => (out += d.toString()));
  demo.stderr.on('data', (d) => (out += d.toString()));
  await until(() => printed(/Quorvane: (http:\/\/127\.0\.0\.1:\d+\/\?mode=main&token=\w+)/), 'the page address', 60_000);
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  if (demo && demo.exitCode === null && demo.signalCode === null) {
    demo.kill('SIGTERM');
    if (!(await Promise.race([new Promise((r) => demo.once('exit', r)), bound(60_000)]))) demo.kill('SIGKILL');
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

describe('the demo tour', () => {
  let main;
  let scratch;

  test('prints every address and folder, its servers on free ports', () => {
    scratch = printed(/demo data folder (\/tmp\/quorvane-run-\w+)\/Quorvane/);
    assert.ok(scratch && existsSync(scratch), out);
    assert.match(out, /PulseAudio server unix:\/tmp\/quorvane-run-\w+\/pulse/);
    assert.match(out, /demo session bus unix:path=/);
    assert.match(out, /recordings land in \/tmp\/quorvane-run-\w+\/recordings, the server's copies in/);
    const grpc = printed(/demo recording server http:\/\/127\.0\.0\.1:(\d+)/);
    const web = printed(/demo web application http:\/\/127\.0\.0\.1:(\d+)/);
    assert.ok(grpc && web, out);
    assert.notEqual(grpc, '50051', 'the recording server took the fixed port');
  });

  test('sign-in with the demo key leads to the main screen', async () => {
    const context = await browser.newContext({ locale: 'ru-RU', viewport: { width: 800, height: 600 } });
    main = await context.newPage();
    main.setDefaultTimeout(20_000);
    await main.goto(printed(/Quorvane: (http:\/\/127\.0\.0\.1:\d+\/\?mode=main&token=\w+)/));
    await main.locator('[data-screen="login"]').waitFor();
    // The browser sign-in cannot open a browser here; the key field follows.
    await main.getByTestId('browser-auth').click();
    await main.getByTestId('auth-key').fill('demo-key');
    await main.getByTestId('key-submit').click();
    await main.locator('[data-screen="after-login"]').waitFor({ timeout: 60_000 });
    await keep(main, 'main');
  });

  test('a 10 s recording carries the demo speech and reaches the recording server', async () => {
    const context = await browser.newContext({ locale: 'ru-RU', viewport: { width: 306, height: 52 } });
    const panel = await context.newPage();
    panel.setDefaultTimeout(20_000);
    await panel.goto(printed(/Quorvane Panel: (http:\/\/127\.0\.0\.1:\d+\/\?mode=panel&token=\w+)/));
    await panel.getByTestId('record').click();
    await panel.getByTestId('timer').waitFor();
    await sleep(10_000);
    await keep(panel, 'recording');
    await panel.getByTestId('stop').click();
    await panel.getByTestId('record').waitFor();

    const recorded = files(join(scratch, 'recordings')).filter((f) => /\.(ogg|opus|m4a|aac|flac|mka|webm)$/.test(f));
    assert.ok(recorded.length > 0, `no audio files in ${join(scratch, 'recordings')}`);
    const loudest = Math.max(...recorded.map(maxVolume));
    // espeak-ng speaks near full scale; a silent source stays at -91 dB or below.
    assert.ok(loudest > -30, `the recording is silent (max ${loudest} dB in ${recorded})`);

    const copies = () => files(join(scratch, 'server')).filter((f) => statSync(f).size > 10_000);
    await until(() => copies().length > 0, 'the recording server to hold the upload', 90_000);
    await context.close();
  });

  test('the share link and the problem report reach the stand-in web application', async () => {
    const web = () => readFileSync(join(scratch, 'web.log'), 'utf8');
    // The share link of the newest uploaded recording (the tray's entry).
    const share = await until(
      async () => {
        try {
          await main.evaluate((id) => window.qvHost.call(id, []), operationId('CopyLastRecordingLinkToClipboard'));
          return true;
        } catch (e) {
          return null; // the upload's server id may not be recorded yet
        }
      },
      'the share link',
      60_000,
    );
    assert.ok(share);
    await until(() => /POST \/api\/v0\/account\/\d+\/recording\/\d+\/share /.test(web()), 'the share request', 10_000);

    await main.getByRole('button', { name: 'Открыть окно настроек' }).click();
    await main.getByRole('tab', { name: 'О программе' }).click();
    await main.getByRole('button', { name: 'Сообщить об ошибке' }).click();
    await main.getByTestId('feedback-text').fill('The demo tour reports a problem.');
    await main.getByRole('button', { name: 'Отправить' }).click();
    await until(() => /POST \/api\/v0\/feedback \d+ bytes/.test(web()), 'the problem report', 120_000);
    const size = Number(web().match(/POST \/api\/v0\/feedback (\d+) bytes/)[1]);
    assert.ok(size > 1000, `the problem report is ${size} bytes`);
  });

  test('SIGTERM ends the demo with exit code 0 and removes its folder', async () => {
    const exited = new Promise((r) => demo.once('exit', (code, signal) => r({ code, signal })));
    demo.kill('SIGTERM');
    const end = await Promise.race([exited, bound(90_000)]);
    assert.ok(end, 'the demo did not end within 90 s\n' + out);
    assert.deepEqual(end, { code: 0, signal: null }, out);
    assert.equal(existsSync(scratch), false, `${scratch} is left behind`);
  });
});
