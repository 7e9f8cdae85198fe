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
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { ProgramRig, keep } from './program_rig.mjs';
import { bound, until } from './waits.mjs';

const KEY = 'program-test-key';
const rig = new ProgramRig();
let root;
const settingsFile = () => JSON.parse(readFileSync(join(root, 'settings.json'), 'utf8'));

// Signed in, not the first launch; the recording server is not reachable
// (nothing listens on port 9), so uploads wait and the recording stays local.
before(async () => {
  await rig.start('qv-page-program-', (dir) => ({
    auth_key: KEY,
    grpc_url: 'http://127.0.0.1:9',
    app_url: 'http://127.0.0.1:9',
    app_settings: { first_launch: false, show_control_panel_on_recording_start: true },
    storage: { recordings_folder: join(dir, 'recordings') },
  }));
  root = rig.root;
});

after(() => rig.stop());

describe('the page against the program', () => {
  test('the main window loads the settings and saves a change', async () => {
    const { page, errors } = await rig.open('main', { width: 800, height: 600 });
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
    const { page, errors } = await rig.open('panel', { width: 306, height: 52 });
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
    const exited = new Promise((r) => rig.app.once('exit', (code, signal) => r({ code, signal })));
    const t0 = Date.now();
    rig.app.kill('SIGTERM');
    const end = await Promise.race([exited, bound(90_000)]);
    const log = readFileSync(join(root, 'Quorvane', 'quorvane.log'), 'utf8');
    console.log(`shutdown took ${Date.now() - t0} ms`);
    assert.ok(end, 'the program did not end within 90 s:\n' + log.split('\n').slice(-40).join('\n'));
    assert.deepEqual(end, { code: 0, signal: null });
    assert.match(log, /\[App\] Shutdown: Stopping logging/);
  });
});
