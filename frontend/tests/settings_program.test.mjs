// The settings and audio screens against the real program, as a user meets
// them: the program runs with its headless host and a PulseAudio server of
// this test (a silent microphone and a null sink), its settings file holds
// values the page's checks would refuse (an entry an older automatic gain
// wrote) and new devices are not connected automatically. Headless Chromium
// opens the addresses the program prints.
//
// QV_PROGRAM names the program (set by CTest).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { ProgramRig, keep } from './program_rig.mjs';
import { sleep, until } from './waits.mjs';

const MIC = '{0.0.1.00000000}.microphone';
const SPEAKERS = '{0.0.0.00000000}.speakers';
const LATE_MIC = '{0.0.1.00000000}.late_mic';

const rig = new ProgramRig();
let root;
const settingsFile = () => JSON.parse(readFileSync(join(root, 'settings.json'), 'utf8'));
const entry = (id) => settingsFile().channels.devices.find((d) => d.device_id === id);
const pactl = (...args) => rig.pactl(...args);
const open = async (mode, viewport) => (await rig.open(mode, viewport)).page;

before(async () => {
  await rig.start('qv-settings-program-', (dir) => ({
    auth_key: 'settings-program-key',
    grpc_url: 'http://127.0.0.1:9',
    app_url: 'http://127.0.0.1:9',
    app_settings: { first_launch: false, show_control_panel_on_recording_start: true },
    storage: { recordings_folder: join(dir, 'recordings') },
    channels: {
      auto_connect_new_devices: false,
      devices: [
        // What an older automatic gain wrote: no channel mode, no name.
        { enabled: true, device_id: MIC, channels_mode: '', gain: 1.4, activation_threshold: 0, activation_enabled: false },
        { enabled: true, device_id: SPEAKERS, is_loopback: true, channels_mode: 'stereo', gain: 1, activation_threshold: 0, activation_enabled: false },
      ],
      mode: 'merged',
      record_per_device: true,
    },
  }));
  root = rig.root;
});

after(() => rig.stop());

const row = (page, id) => page.locator(`.device[data-device="${id}"]`);

describe('settings and devices against the program', () => {
  test('a stored value the checks refuse is reported once and blocks no save; the devices are live', async () => {
    const page = await open('main', { width: 800, height: 700 });
    await page.locator('[data-screen="settings"]').waitFor();
    await page.getByText('channels.devices[0].channels_mode').waitFor();

    // The audio tab lists the live devices by their description.
    await until(async () => (await row(page, MIC).locator('.device-level').innerText()) !== 'Отключено', 'the microphone live');
    const name = await row(page, MIC).locator('.device-name').innerText();
    assert.notEqual(name, MIC, 'labelled by its raw id');
    assert.equal(await row(page, SPEAKERS).count(), 1);
    await keep(page, 'settings-audio');

    await page.getByRole('tab', { name: 'Приложение' }).click();
    const sw = page.locator('label.switch-row', { hasText: 'Показывать панель при включении записи' }).locator('input');
    await sw.click({ force: true });
    await page.getByTestId('save').click();
    await until(() => settingsFile().app_settings.show_control_panel_on_recording_start === false, 'the saved file');
    assert.equal(await page.getByText('Не удалось сохранить настройки').count(), 0);
    // The entry the page did not touch is as it was.
    assert.equal(entry(MIC).gain.toFixed(2), '1.40');
    await page.context().close();
  });

  test('a device first seen with auto-connect off shows off, and every device off refuses to record', async () => {
    const page = await open('main', { width: 800, height: 700 });
    await page.locator('[data-screen="settings"]').waitFor();
    await row(page, MIC).waitFor();
    const loaded = pactl('load-module', 'module-null-source', 'source_name=late_mic');
    assert.equal(loaded.status, 0, loaded.stderr?.toString());
    // The list is read again when the tab opens again.
    await until(async () => {
      await page.getByRole('tab', { name: 'Видео' }).click();
      await page.getByRole('tab', { name: 'Аудио' }).click();
      await sleep(500);
      return (await row(page, LATE_MIC).count()) === 1;
    }, 'the new device in the list', 30_000);
    await until(() => entry(LATE_MIC), 'the new device stored');
    assert.equal(entry(LATE_MIC).enabled, false);
    assert.equal(await page.getByTestId(`device-switch-${LATE_MIC}`).isChecked(), false, 'shown on, stored off');
    assert.equal(await page.getByTestId('save').isDisabled(), true);

    // Every device switched off and saved.
    for (const id of [MIC, SPEAKERS]) await page.getByTestId(`device-switch-${id}`).click({ force: true });
    await page.getByTestId('save').click();
    await until(() => settingsFile().channels.devices.every((d) => d.enabled === false), 'every device off in the file');
    await keep(page, 'settings-all-off');
    await page.context().close();

    const panel = await open('panel', { width: 306, height: 52 });
    await panel.getByTestId('record').click();
    await panel.getByText('Нет устройств').waitFor();
    assert.equal(await panel.getByTestId('record').getAttribute('title'), 'Запись не началась: нет включённых устройств');
    assert.deepEqual(readdirSync(join(root, 'recordings')), [], 'no recording of devices switched off');
    await panel.context().close();
  });
});
