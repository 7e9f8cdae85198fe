// The real program with its headless host, as the program tests run it: a
// scratch folder, a private PulseAudio server (a silent microphone and a null
// sink), the settings file the test gives, and headless Chromium for the
// addresses the program prints.
//
// QV_PROGRAM names the program (set by CTest).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { bound, until } from './waits.mjs';

const chromiumPath = process.env.QV_CHROMIUM || '/usr/bin/chromium';

export class ProgramRig {
  root;
  env;
  pulse;
  app;
  browser;
  addresses = {};
  log = '';

  // `settings(root)` gives the settings file's contents.
  async start(prefix, settings) {
    const program = process.env.QV_PROGRAM;
    assert.ok(program && existsSync(program), `QV_PROGRAM must name the built program (got ${program})`);
    this.root = mkdtempSync(join(tmpdir(), prefix));
    for (const d of ['runtime', 'data', 'config', 'home', 'recordings']) mkdirSync(join(this.root, d), { mode: 0o700 });
    this.env = {
      PATH: process.env.PATH,
      HOME: join(this.root, 'home'),
      XDG_RUNTIME_DIR: join(this.root, 'runtime'),
      XDG_DATA_HOME: join(this.root, 'data'),
      XDG_CONFIG_HOME: join(this.root, 'config'),
    };
    const socket = join(this.root, 'pulse.sock');
    this.pulse = spawn(
      'pulseaudio',
      ['-n', '--daemonize=no', '--use-pid-file=no', '--system=no', '--exit-idle-time=-1', '--log-target=stderr',
        '-L', `module-native-protocol-unix socket=${socket} auth-anonymous=1`,
        '-L', 'module-null-sink sink_name=speakers',
        '-L', 'module-null-source source_name=microphone'],
      { env: this.env, stdio: 'ignore' },
    );
    this.env.PULSE_SERVER = `unix:${socket}`;
    await until(() => this.pactl('info').status === 0, 'the PulseAudio server');

    writeFileSync(join(this.root, 'settings.json'), JSON.stringify(settings(this.root)));
    this.app = spawn(program, [], {
      env: { ...this.env, LOCALAPPDATA: this.root, CONFIG_FILE: join(this.root, 'settings.json'), QV_HOST: 'headless' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.app.stdout.on('data', (d) => {
      this.log += d.toString();
      for (const m of this.log.matchAll(/Quorvane(?: Panel)?: (http:\/\/127\.0\.0\.1:\d+\/\?mode=(main|panel)&token=[0-9a-f]+)/g)) {
        this.addresses[m[2]] = m[1];
      }
    });
    this.app.stderr.on('data', (d) => (this.log += d.toString()));
    await until(() => this.addresses.main && this.addresses.panel, 'the page addresses', 30_000);
    this.browser = await chromium.launch({
      executablePath: chromiumPath,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-sync'],
    });
  }

  pactl(...args) {
    return spawnSync('pactl', args, { env: this.env });
  }

  // A page of `mode` ("main" or "panel") in a fresh Russian context; page
  // errors are collected in `errors`.
  async open(mode, viewport) {
    const context = await this.browser.newContext({ locale: 'ru-RU', viewport });
    const page = await context.newPage();
    page.setDefaultTimeout(15_000);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(this.addresses[mode]);
    return { page, errors };
  }

  async stop() {
    await this.browser?.close();
    if (this.app && this.app.exitCode === null) {
      const exited = new Promise((r) => this.app.once('exit', () => r(true)));
      this.app.kill('SIGTERM');
      if (!(await Promise.race([exited, bound(60_000)]))) this.app.kill('SIGKILL');
    }
    this.pulse?.kill('SIGTERM');
    if (this.root) rmSync(this.root, { recursive: true, force: true });
  }
}

// Keeps a screenshot of `page` among the test's artefacts, when it has a
// folder for them.
export async function keep(page, name) {
  const dir = process.env.QV_PAGE_ARTIFACTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `program-${name}.png`) });
}
