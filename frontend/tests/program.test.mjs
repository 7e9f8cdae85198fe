// The page against the real program: the program runs with its headless host
// and a PulseAudio server of this test (a silent microphone and a null
// sink); headless Chromium opens the addresses the program prints. Main
// paths: the page loads, the settings load and save (into the settings
// file, the account key untouched), and a recording starts and stops from
// the panel with its running time shown.
//
// QV_PROGRAM names the program (set by CTest).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { bound, until } from './waits.mjs';

const program = process.env.QV_PROGRAM;
const chromiumPath = process.env.QV_CHROMIUM || '/usr/bin/chromium';
const artefactsDir = process.env.QV_PAGE_ARTIFACTS;
const KEY = 'program-test-key';

let root;
let pulse;
let app;
let browser;
let addresses = {};
let appLog = '';

function settingsFile() {
  return JSON.parse(readFileSync(join(root, 'settings.json'), 'utf8'));
}

function startPulse(env) {
  const socket = join(root, 'pulse.sock');
  pulse = spawn(
    'pulseaudio',
    [
      '-n',
      '--daemonize=no',
      '--use-pid-file=no',
      '--system=no',
      '--exit-idle-time=-1',
      '--log-target=stderr',
      '-L',
      `module-native-protocol-unix socket=${socket} auth-anonymous=1`,
      '-L',
      'module-null-sink sink_name=speakers',
      '-L',
      'module-null-source source_name=microphone',
    ],
    { env, stdio: 'ignore' },
  );
  return `unix:${socket}`;
}

before(async () => {
  assert.ok(program && existsSync(program), `QV_PROGRAM must name the built program (got ${program})`);
  root = mkdtempSync(join(tmpdir(), 'qv-page-program-'));
  for (const d of ['runtime', 'data', 'config', 'home', 'recordings']) mkdirSync(join(root, d), { mode: 0o700 });
  const env = {
    PATH: process.env.PATH,
    HOME: join(root, 'home'),
    XDG_RUNTIME_DIR: join(root, 'runtime'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CONFIG_HOME: join(root, 'config'),
  };
  env.PULSE_SERVER = startPulse(env);
  await until(() => spawnSync('pactl', ['info'], { env }).status === 0, 'the PulseAudio server');

  // Signed in, not the first launch; the recording server is not reachable
  // (nothing listens on port 9), so uploads wait and the recording stays local.
  writeFileSync(
    join(root, 'settings.json'),
    JSON.stringify({
      auth_key: KEY,
      grpc_url: 'http://127.0.0.1:9',
      app_url: 'http://127.0.0.1:9',
      app_settings: { first_launch: false, show_control_panel_on_recording_start: true },
      storage: { recordings_folder: join(root, 'recordings') },
    }),
  );
  app = spawn(program, [], {
    env: { ...env, LOCALAPPDATA: root, CONFIG_FILE: join(root, 'settings.json'), QV_HOST: 'headless' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  app.stdout.on('data', (d) => {
    appLog += d.toString();
    for (const m of appLog.matchAll(/(Quorvane(?: Panel)?): (http:\/\/127\.0\.0\.1:\d+\/\?mode=(main|panel)&token=[0-9a-f]+)/g)) {
      addresses[m[3]] = m[2];
    }
  });
  app.stderr.on('data', (d) => (appLog += d.toString()));
  await until(() => addresses.main && addresses.panel, 'the page addresses', 30_000);

  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  if (app && app.exitCode === null) {
    const exited = new Promise((r) => app.once('exit', (code, signal) => r({ code, signal })));
    app.kill('SIGTERM');
    const end = await Promise.race([exited, bound(60_000)]);
    if (!end) app.kill('SIGKILL');
  }
  pulse?.kill('SIGTERM');
  if (root) rmSync(root, { recursive: true, force: true });
});

async function open(mode, viewport) {
  const context = await browser.newContext({ locale: 'ru-RU', viewport });
  const page = await context.newPage();
  page.setDefaultTimeout(15_000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(addresses[mode]);
  return { page, errors };
}

async function keep(page, name) {
  if (!artefactsDir) return;
  mkdirSync(artefactsDir, { recursive: true });
  await page.screenshot({ path: join(artefactsDir, `program-${name}.png`) });
}

describe('the page against the program', () => {
  test('the main window loads the settings and saves a change', async () => {
    const { page, errors } = await open('main', { width: 800, height: 600 });
    await page.locator('[data-screen="settings"]').waitFor();
    await page.getByText('Настройки Quorvane').waitFor();
    // The settings came from the program: the stored folder, not the key.
    await page.getByRole('tab', { name: 'О программе' }).click();
    await page.getByText('http://127.0.0.1:9').first().waitFor();
    assert.equal((await page.content()).includes(KEY), false, 'the account key reached the page');

    await page.getByRole('tab', { name: 'Приложение' }).click();
    const sw = page.locator('label.switch-row', { hasText: 'Показывать панель при включении записи' }).locator('input');
    assert.equal(await sw.isChecked(), true);
    await sw.click({ force: true });
    await page.getByTestId('save').click();
    await until(() => settingsFile().app_settings.show_control_panel_on_recording_start === false, 'the saved file');
    const saved = settingsFile();
    assert.equal(saved.auth_key, KEY, 'the save kept the stored key');
    assert.equal(saved.storage.recordings_folder, join(root, 'recordings'));
    await until(async () => await page.getByTestId('save').isDisabled(), 'the save button to settle');
    await keep(page, 'settings');

    // A fresh load shows the saved value.
    await page.reload();
    await page.locator('[data-screen="settings"]').waitFor();
    await page.getByRole('tab', { name: 'Приложение' }).click();
    assert.equal(
      await page.locator('label.switch-row', { hasText: 'Показывать панель при включении записи' }).locator('input').isChecked(),
      false,
    );
    assert.deepEqual(errors, []);
    await page.context().close();
  });

  test('the panel starts and stops a recording and shows its running time', async () => {
    const { page, errors } = await open('panel', { width: 306, height: 52 });
    await page.getByTestId('record').waitFor();
    await page.getByTestId('record').click();
    await page.getByTestId('timer').waitFor();
    await until(async () => /^0?0:0[1-9]$/.test((await page.getByTestId('timer').innerText()).trim()), 'the running time');
    await keep(page, 'panel-recording');
    const recordings = readdirSync(join(root, 'recordings'));
    assert.equal(recordings.length, 1, `one recording folder (${recordings})`);

    await page.getByTestId('stop').click();
    await page.getByTestId('record').waitFor();
    await page.getByTestId('link').waitFor();
    await keep(page, 'panel-stopped');
    // The recording's record has its end.
    const folder = join(root, 'recordings', recordings[0]);
    await until(() => {
      const rec = JSON.parse(readFileSync(join(folder, 'recording.json'), 'utf8'));
      return rec.end_time_ms > rec.start_time_ms;
    }, 'the recording record to be closed');
    assert.deepEqual(errors, []);
    await page.context().close();
  });

  test('SIGTERM ends the program in order with exit code 0', async () => {
    const exited = new Promise((r) => app.once('exit', (code, signal) => r({ code, signal })));
    const t0 = Date.now();
    app.kill('SIGTERM');
    const end = await Promise.race([exited, bound(90_000)]);
    const log = readFileSync(join(root, 'Quorvane', 'quorvane.log'), 'utf8');
    console.log(`shutdown took ${Date.now() - t0} ms`);
    assert.ok(end, 'the program did not end within 90 s:\n' + log.split('\n').slice(-40).join('\n'));
    assert.deepEqual(end, { code: 0, signal: null });
    assert.match(log, /\[App\] Shutdown: Stopping logging/);
  });
});
