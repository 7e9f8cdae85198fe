// The page in headless Chromium against a fake host: every main-window screen
// and transition, the settings and problem-report screens, and the panel.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { close, distDir, frontendDir, launch, openPage, screenshot, until, untilText } from './harness.mjs';

before(launch);
after(close);

const KEYED = { auth_key: '', auth_key_set: true, app_settings: { first_launch: false } };
const PERMS_OK = { microphone_granted: true, notification_granted: true };

async function nonBlankShot(h, name) {
  const colours = await screenshot(h, name);
  assert.ok(colours > 8, `${name}.png looks blank (${colours} colours)`);
}

describe('operation ids', () => {
  test('are the FNV-1a hashes of the qualified names', () => {
    const gen = readFileSync(join(frontendDir, 'src/bridge/ops.gen.ts'), 'utf8');
    // Known values, computed apart from the page's generator.
    assert.match(gen, /\bStartRecording: 0x07D07497,/);
    assert.match(gen, /\bGetSettings: 0x05AB6A31,/);
    assert.match(gen, /\bNotifyFrontendReady: 0xFEF68EC0,/);
  });
});

describe('start in main mode', () => {
  const cases = [
    {
      name: 'no stored key',
      answers: { GetSettings: { value: { auth_key: '  ', app_settings: { first_launch: false } } } },
      screen: 'login',
      calls: [],
    },
    {
      name: 'first launch, permissions present',
      answers: { GetSettings: { value: { ...KEYED, app_settings: { first_launch: true } } }, GetPermissionsStatusSilent: { value: PERMS_OK } },
      screen: 'after-login',
      calls: [],
      noCalls: ['ShowPanelWindow', 'HideMainWindow'],
    },
    {
      name: 'first launch, notifications off',
      answers: {
        GetSettings: { value: { ...KEYED, app_settings: { first_launch: true } } },
        GetPermissionsStatusSilent: { value: { microphone_granted: true, notification_granted: false } },
      },
      screen: 'permissions-windows',
      calls: [],
    },
    {
      name: 'not first launch, permissions present',
      answers: { GetSettings: { value: KEYED }, GetPermissionsStatusSilent: { value: { microphone_granted: true, notification_granted: false } } },
      screen: 'settings',
      calls: ['ShowPanelWindow', 'HideMainWindow'],
    },
    {
      name: 'autostart keeps the panel hidden',
      answers: { GetSettings: { value: KEYED }, GetPermissionsStatusSilent: { value: PERMS_OK }, IsAutostartMode: { value: true } },
      screen: 'settings',
      calls: ['HideMainWindow'],
      noCalls: ['ShowPanelWindow'],
    },
    {
      name: 'not first launch, microphone off',
      answers: { GetSettings: { value: KEYED }, GetPermissionsStatusSilent: { value: { microphone_granted: false } } },
      screen: 'permissions-windows',
      calls: ['EnsureWindowVisibleForAuth'],
      noCalls: ['HideMainWindow'],
    },
    {
      name: 'failed check, then a key',
      answers: { GetSettings: { sequence: [{ error: 'busy' }, { value: { auth_key: 'k', app_settings: { first_launch: true } } }] } },
      screen: 'settings',
      calls: ['ShowPanelWindow', 'HideMainWindow'],
      noCalls: ['GetPermissionsStatusSilent'],
    },
    {
      // The main window stays up with the reason, not on the loading screen.
      name: 'the panel cannot be shown at start',
      answers: { GetSettings: { value: KEYED }, GetPermissionsStatusSilent: { value: PERMS_OK }, ShowPanelWindow: { error: 'panel page not initialized' } },
      screen: 'settings',
      calls: ['ShowPanelWindow'],
      noCalls: ['HideMainWindow'],
      text: 'Ошибка: внутренняя ошибка программы (подробности в журнале)',
    },
    {
      name: 'failed check twice',
      answers: { GetSettings: { error: 'busy' } },
      screen: 'login',
      calls: [],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const h = await openPage({ answers: c.answers });
      try {
        await until(async () => (await h.screen()) === c.screen, `screen ${c.screen}`);
        const names = await h.callNames();
        for (const n of c.calls) assert.ok(names.includes(n), `${n} called`);
        for (const n of c.noCalls ?? []) assert.ok(!names.includes(n), `${n} not called`);
        if (c.text) await untilText(h, c.text);
        assert.deepEqual(h.errors, []);
      } finally {
        await h.close();
      }
    });
  }

  test('listens for "auth:required" before telling the program it is ready', async () => {
    const h = await openPage({ answers: { GetSettings: { pending: true } } });
    try {
      await until(async () => (await h.log()).includes('call:NotifyFrontendReady'), 'NotifyFrontendReady');
      const log = await h.log();
      assert.ok(log.indexOf('on:auth:required') < log.indexOf('call:NotifyFrontendReady'));
      assert.equal(await h.screen(), 'loading');
      await untilText(h, 'Загрузка...');
      await nonBlankShot(h, 'main-loading');
      // "auth:required" during the check wins over what the check finds.
      await h.emit('auth:required', {});
      await until(async () => (await h.screen()) === 'login', 'login');
      assert.equal((await h.calls('EnsureWindowVisibleForAuth')).length, 1);
      await h.set('GetPermissionsStatusSilent', { value: PERMS_OK });
      await h.settle('GetSettings', { value: KEYED });
      await new Promise((r) => setTimeout(r, 100));
      assert.equal(await h.screen(), 'login');
      assert.ok(!(await h.callNames()).includes('HideMainWindow'));
    } finally {
      await h.close();
    }
  });

  test('title bar: close hides the window, the strip drags it, zoom is blocked', async () => {
    const h = await openPage({ answers: { GetSettings: { value: {} } } });
    try {
      await untilText(h, 'Вход в приложение');
      assert.match(await h.page.locator('.title-bar').innerText(), /Quorvane/);
      await h.page.locator('.title-bar').dispatchEvent('mousedown', { button: 0 });
      await h.page.locator('.title-close').dispatchEvent('mousedown', { button: 0 });
      assert.equal(await h.page.evaluate(() => window.__qv.drags), 1);
      await h.page.locator('.title-close').click();
      await until(async () => (await h.calls('HideWindow')).length === 1, 'HideWindow');
      const blocked = await h.page.evaluate(() => {
        const wheel = new WheelEvent('wheel', { ctrlKey: true, cancelable: true, deltaY: -100 });
        window.dispatchEvent(wheel);
        const key = new KeyboardEvent('keydown', { ctrlKey: true, key: '=', code: 'Equal', cancelable: true });
        window.dispatchEvent(key);
        return [wheel.defaultPrevented, key.defaultPrevented];
      });
      assert.deepEqual(blocked, [true, true]);
    } finally {
      await h.close();
    }
  });
});

describe('sign-in screen', () => {
  test('browser sign-in with its countdown, then a typed key', async () => {
    const h = await openPage({
      answers: {
        GetSettings: { value: {} },
        GetClientName: { value: 'laptop-7' },
        StartBrowserAuth: { pending: true },
        ManualAuth: { value: { success: false, message: 'Неверный ключ' } },
        GetPermissionsStatusSilent: { value: { microphone_granted: true, notification_granted: false } },
      },
    });
    try {
      for (const t of ['Quorvane', 'Приложение для записи и распознавания речи', 'Вход в приложение', 'Имя экземпляра', 'Это имя будет отображаться в системе', 'Войти через браузер']) {
        await untilText(h, t);
      }
      const name = h.page.getByTestId('client-name');
      await until(async () => (await name.inputValue()) === 'laptop-7', 'client name');
      await nonBlankShot(h, 'main-login');
      await name.fill('laptop-8');
      assert.deepEqual((await h.calls('UpdateClientName')).at(-1), ['laptop-8']);

      await h.page.getByTestId('browser-auth').click();
      await untilText(h, 'Ожидание авторизации... (30)');
      assert.ok(await name.isDisabled());
      await untilText(h, 'Авторизация произойдёт автоматически. Если этого не происходит, вы можете ввести ключ активации вручную:');
      assert.equal(await h.page.getByPlaceholder('Ключ активации').count(), 1);
      await h.run(1000);
      await untilText(h, 'Ожидание авторизации... (29)');
      await nonBlankShot(h, 'main-login-waiting');
      await h.run(29_000);
      await untilText(h, 'Запросить авторизацию повторно');
      await untilText(h, 'Вы можете ввести ключ активации вручную:');

      // A key of blanks: the hint, no call.
      const key = h.page.getByTestId('auth-key');
      assert.ok(await h.page.getByTestId('key-submit').isDisabled());
      await key.fill('   ');
      await key.press('Enter');
      await untilText(h, 'Введите ключ активации');
      assert.equal((await h.calls('ManualAuth')).length, 0);

      await key.fill('  abc-123  ');
      await h.page.getByTestId('key-submit').click();
      await untilText(h, 'Неверный ключ');
      assert.deepEqual(await h.calls('ManualAuth'), [['abc-123']]);
      await h.set('ManualAuth', { error: 'connection refused' });
      await key.press('Enter');
      await untilText(h, 'Ошибка: сервер недоступен');

      // A typed key that works goes on while the browser call still waits;
      // a first sign-in needs notifications too.
      await h.set('ManualAuth', { value: { success: true, message: 'ok' } });
      await key.press('Enter');
      await until(async () => (await h.screen()) === 'permissions-windows', 'permissions');
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });

  test('a failed browser sign-in shows its message; "auth:success" signs in', async () => {
    const h = await openPage({
      answers: {
        GetSettings: { value: {} },
        StartBrowserAuth: { value: { success: false, message: 'Ошибка авторизации: timeout waiting for auth callback' } },
        GetPermissionsStatusSilent: { value: PERMS_OK },
      },
    });
    try {
      await h.page.getByTestId('browser-auth').click();
      await untilText(h, 'Ошибка авторизации: timeout waiting for auth callback');
      await untilText(h, 'Запросить авторизацию повторно');
      await h.set('StartBrowserAuth', { error: 'no browser' });
      await h.page.getByTestId('browser-auth').click();
      await untilText(h, 'Ошибка: не удалось открыть браузер');
      await h.set('StartBrowserAuth', { pending: true });
      await h.page.getByTestId('browser-auth').click();
      await untilText(h, 'Ожидание авторизации...');
      await h.emit('auth:success', {});
      await until(async () => (await h.screen()) === 'after-login', 'welcome');
    } finally {
      await h.close();
    }
  });
});

describe('permission and welcome screens', () => {
  test('without a notification server the screen moves on once the microphone is allowed', async () => {
    const h = await openPage({
      answers: {
        GetSettings: { value: { ...KEYED, app_settings: { first_launch: true } } },
        GetPermissionsStatusSilent: { value: { microphone_granted: false, notification_granted: false } },
        CheckMicrophonePermission: { value: false },
        CheckNotificationPermission: { value: false },
      },
    });
    try {
      await untilText(h, 'Микрофон: запрещён');
      const skip = h.page.getByRole('button', { name: 'Продолжить без уведомлений' });
      assert.equal(await skip.count(), 0, 'the microphone check stands');
      await h.set('CheckMicrophonePermission', { value: true });
      await h.page.getByRole('button', { name: 'Проверить' }).click();
      await untilText(h, 'Микрофон: разрешён');
      await untilText(h, 'Уведомления: запрещены');
      await skip.click();
      await until(async () => (await h.screen()) === 'after-login', 'welcome');
    } finally {
      await h.close();
    }
  });

  test('check, instructions, settings openers, then on to the welcome screen', async () => {
    const h = await openPage({
      answers: {
        GetSettings: { value: { ...KEYED, app_settings: { first_launch: true } } },
        GetPermissionsStatusSilent: { value: { microphone_granted: false } },
        CheckMicrophonePermission: { value: false },
        CheckNotificationPermission: { value: false },
      },
    });
    try {
      await until(async () => (await h.screen()) === 'permissions-windows', 'permissions');
      await untilText(h, 'Разрешения');
      await untilText(h, 'Микрофон: запрещён');
      await untilText(h, 'Уведомления: запрещены');
      await untilText(h, 'Проверить');
      await h.page.getByText('Как включить?').first().click();
      assert.equal(await h.page.locator('.perm-steps li').count(), 6);
      await nonBlankShot(h, 'main-permissions');
      await h.page.getByText('Открыть настройки микрофона').click();
      await h.page.getByText('Открыть настройки уведомлений').click();
      await until(async () => (await h.calls('RequestNotificationPermission')).length === 1, 'opener');
      assert.equal((await h.calls('RequestMicrophonePermission')).length, 1);

      await h.set('CheckMicrophonePermission', { value: true });
      await h.set('CheckNotificationPermission', { pending: true });
      await h.page.getByRole('button', { name: 'Проверить' }).click();
      await untilText(h, 'Проверка...');
      await h.settle('CheckNotificationPermission', { value: true });
      await untilText(h, 'Микрофон: разрешён');
      await untilText(h, 'Уведомления: разрешены');
      await h.page.getByRole('button', { name: 'Далее' }).click();
      await until(async () => (await h.screen()) === 'after-login', 'welcome');

      for (const t of ['Авторизация пройдена успешно', 'Ваш аккаунт успешно подключен к приложению Quorvane. Выберите действие для продолжения:']) {
        await untilText(h, t);
      }
      await nonBlankShot(h, 'main-welcome');
      // A failure keeps the screen and says why; a program that never
      // answers runs into the page's own time limit.
      await h.set('ShowPanelWindow', { error: 'panel page not initialized' });
      await h.page.getByText('Открыть панель для записи').click();
      await untilText(h, 'Ошибка: внутренняя ошибка программы (подробности в журнале)');
      assert.equal(await h.screen(), 'after-login');
      await h.set('ShowPanelWindow', { pending: true });
      await h.page.getByText('Открыть панель для записи').click();
      await h.run(15_000);
      await untilText(h, 'Ошибка: Программа не ответила вовремя');
      assert.equal(await h.screen(), 'after-login');
      await h.set('ShowPanelWindow', { value: null });
      await h.page.getByText('Открыть панель для записи').click();
      await until(async () => (await h.screen()) === 'settings', 'settings');
      assert.equal((await h.calls('ClearFirstLaunch')).length, 0);
    } finally {
      await h.close();
    }
  });

  test('"Далее" after a later start shows the panel and goes to the settings', async () => {
    const h = await openPage({
      answers: {
        GetSettings: { value: KEYED },
        GetPermissionsStatusSilent: { value: { microphone_granted: false } },
        CheckMicrophonePermission: { value: true },
        CheckNotificationPermission: { value: true },
        ShowPanelWindow: { error: 'x' },
      },
    });
    try {
      await h.page.getByRole('button', { name: 'Далее' }).click();
      await until(async () => (await h.screen()) === 'settings', 'settings');
    } finally {
      await h.close();
    }
  });

  test('the settings button of the welcome screen clears the first launch', async () => {
    const h = await openPage({
      answers: { GetSettings: { value: { ...KEYED, app_settings: { first_launch: true } } }, GetPermissionsStatusSilent: { value: PERMS_OK } },
    });
    try {
      await h.page.getByText('Открыть окно настроек').click();
      await until(async () => (await h.screen()) === 'settings', 'settings');
      assert.equal((await h.calls('ClearFirstLaunch')).length, 1);
      assert.equal((await h.calls('ShowPanelWindow')).length, 0);
    } finally {
      await h.close();
    }
  });
});

const SETTINGS = {
  auth_key: '',
  auth_key_set: true,
  client_name: 'laptop-7',
  grpc_url: 'https://rec.example.test:443',
  app_settings: { start_app_on_boot: false, show_control_panel_on_recording_start: true, first_launch: false },
  auto_recording: { prompt_on_mic_activation: true },
  channels: {
    auto_connect_new_devices: true,
    devices: [
      { enabled: true, device_id: 'mic-b', device_name: 'Борис', channels_mode: 'mono', gain: 1.5, activation_threshold: 0, activation_enabled: false, max_level: 0.7 },
      { enabled: false, device_id: 'old', device_name: 'Старый', channels_mode: 'mono', gain: 1, activation_threshold: 0, activation_enabled: false },
    ],
    mode: 'merged',
    mic_noise_suppression: false,
  },
  video_recording: { start_by_default: false, selected_monitor: 0, codecs: 'opus-vp9' },
};
const DEVICES = [
  { id: 'mon-2', name: 'Яркий выход', isLoopback: true, channels: 2, sampleRate: 48000, isOnline: true },
  { id: 'mic-c', name: 'Вера', isLoopback: false, channels: 6, sampleRate: 44100, isOnline: true },
  { id: 'mon-1', name: 'Динамики', isLoopback: true, channels: 2, sampleRate: 48000, isOnline: true },
  { id: 'mic-b', name: 'Борис', isLoopback: false, channels: 1, sampleRate: 48000, isOnline: true },
  { id: 'mic-a', name: 'Анна', isLoopback: false, channels: 3, sampleRate: 16000, isOnline: true },
  { id: 'old', name: 'Старый', isLoopback: false, channels: 2, sampleRate: 48000, isOnline: false },
];
const SATELLITE = { name: 'Рабочий ноутбук', created_at: '2026-02-03T04:05:06Z', account: { owner_email: 'anna@example.test', name: 'Anna' } };

function settingsAnswers(extra = {}) {
  return {
    GetSettings: { value: SETTINGS },
    GetPermissionsStatusSilent: { value: PERMS_OK },
    GetAudioSettingsDevices: { value: DEVICES },
    GetAudioSettingsDeviceActivity: { value: { deviceId: 'x', level: 0.42 } },
    CheckServerStatus: { value: { status: 'ok', message: '', data: JSON.stringify(SATELLITE) } },
    GetVersionInfo: { value: { version: 'main', build_date: '2026-02-01T10:00:00', package_version: 102 } },
    GetAvailableMonitors: { value: [ { width: 1920, height: 1080, is_primary: true }, { width: 1280, height: 1024, is_primary: false } ] },
    IsOfflineMode: { value: false },
    GetUpdateState: { value: 'idle' },
    GetUpdateProgress: { value: { downloaded: 0, total: 0, percent: 0 } },
    GetUpdateManifest: { value: null },
    ...extra,
  };
}

async function openSettings(extra) {
  const h = await openPage({ answers: settingsAnswers(extra) });
  await until(async () => (await h.screen()) === 'settings', 'settings');
  await untilText(h, 'Настройки Quorvane');
  return h;
}

const saveEnabled = (h) => h.page.getByTestId('save').isEnabled();
const tab = (h, id) => h.page.locator(`[data-tab="${id}"]`).click();

describe('settings screen', () => {
  test('audio tab: order, levels, switches, save of the changes only', async () => {
    const h = await openSettings();
    try {
      for (const t of ['Аудио', 'Видео', 'Приложение', 'О программе', 'Автоматически подключать новые устройства', 'Режим записи', 'Merged (стерео: микрофоны + loopback)', 'Per Device (отдельный файл для каждого устройства)', 'Кодеки', 'Opus + VP9 (рекомендуемый)', 'AAC + H264 (для macOS)', 'Подавлять шум на микрофоне']) {
        await untilText(h, t);
      }
      await until(async () => (await h.page.locator('.device').count()) === 6, 'devices');
      const order = await h.page.locator('.device .device-name').allInnerTexts();
      assert.deepEqual(order, ['Анна', 'Борис', 'Вера', 'Старый', 'Динамики', 'Яркий выход']);
      const captions = await h.page.locator('.device-caption').allInnerTexts();
      assert.match(captions[0], /Микрофон · 3 канала · 16000 Hz/);
      assert.match(captions[1], /Микрофон · 1 канал · 48000 Hz/);
      assert.match(captions[2], /Микрофон · 6 каналов · 44100 Hz/);
      assert.match(captions[4], /Loopback · 2 канала · 48000 Hz/);
      assert.match(captions[3], /Отключено/);
      assert.equal(await h.page.locator('.device[data-device="old"] [aria-label="Удалить устройство из настроек"]').count(), 1);
      assert.equal(await h.page.locator('.device[data-device="mic-a"] [aria-label="Удалить устройство из настроек"]').count(), 0);

      // Levels every 100 ms, present devices only.
      await h.run(350);
      await until(async () => /42%/.test(captions[0]) || /42%/.test((await h.page.locator('.device-caption').allInnerTexts())[0]), 'level');
      const asked = new Set((await h.calls('GetAudioSettingsDeviceActivity')).map((a) => a[0]));
      assert.ok(asked.has('mic-a') && asked.has('mon-2'));
      assert.ok(!asked.has('old'));
      assert.equal(await h.page.locator('.device[data-device="mic-a"] .level-fill').evaluate((e) => e.style.width), '42%');
      await nonBlankShot(h, 'settings-audio');

      // A listed device switched and back: nothing to save.
      assert.equal(await saveEnabled(h), false);
      await h.page.getByTestId('device-switch-mic-b').click({ force: true });
      assert.equal(await saveEnabled(h), true);
      await h.page.getByTestId('device-switch-mic-b').click({ force: true });
      assert.equal(await saveEnabled(h), false);

      // An unlisted device switched off, the mode changed: only these are sent.
      await h.page.getByTestId('device-switch-mic-c').click({ force: true });
      await h.page.getByText('Per Device (отдельный файл для каждого устройства)').click();
      await h.set('SaveSettings', { error: 'disk full' });
      await h.page.getByTestId('save').click();
      await untilText(h, 'Не удалось сохранить настройки: на диске нет места');
      assert.equal(await saveEnabled(h), true);
      await h.set('SaveSettings', { value: null });
      await h.page.getByTestId('save').click();
      await until(async () => !(await saveEnabled(h)), 'saved');
      const sent = (await h.calls('SaveSettings')).at(-1)[0];
      // Device entries go by id with the keys that changed: the program
      // keeps every other entry and key (a gain stored meanwhile).
      assert.deepEqual(sent, {
        channels: {
          devices: [
            { enabled: false, device_id: 'mic-c', channels_mode: 'mono', gain: 1, activation_threshold: 0, activation_enabled: false },
          ],
          mode: 'per_device',
        },
      });
      assert.ok(!('auth_key' in sent));

      // Revert brings the saved copy back.
      await h.page.getByText('Подавлять шум на микрофоне').click();
      assert.equal(await saveEnabled(h), true);
      await h.page.getByTestId('revert').click();
      assert.equal(await saveEnabled(h), false);

      // Deleting a device that is not present drops it from the settings.
      await h.page.locator('.device[data-device="old"] [aria-label="Удалить устройство из настроек"]').click();
      await h.page.getByTestId('save').click();
      await until(async () => !(await saveEnabled(h)), 'saved');
      assert.deepEqual((await h.calls('SaveSettings')).at(-1)[0], { channels: { devices: [{ device_id: 'old', removed: true }] } });
    } finally {
      await h.close();
    }
  });

  test('audio tab: device settings keep the entry, capture follows the list', async () => {
    const h = await openSettings();
    try {
      await until(async () => (await h.page.locator('.device').count()) === 6, 'devices');
      await h.page.locator('.device[data-device="mic-b"] [aria-label="Настройки устройства"]').click();
      for (const t of ['Настройки устройства', 'Борис', 'Режим каналов', 'Mono (моно)', 'Stereo (стерео)', 'Усиление (Gain)', 'Включить активацию по порогу', 'Порог активации']) {
        await untilText(h, t);
      }
      await until(async () => (await h.calls('DeactivateAudioSettingsPage')).length === 1, 'deactivated');
      const gain = h.page.getByTestId('gain-number');
      assert.equal(await gain.inputValue(), '1.50');
      assert.ok(await h.page.getByTestId('threshold').isDisabled());
      await gain.fill('2.5');
      await gain.press('Tab');
      assert.equal(await gain.inputValue(), '2.50');
      await h.page.getByText('Stereo (стерео)').click();
      await h.page.getByText('Включить активацию по порогу').click();
      assert.ok(await h.page.getByTestId('threshold').isEnabled());
      await nonBlankShot(h, 'settings-device');
      await h.page.getByTestId('save').click();
      await until(async () => (await h.calls('SaveSettings')).length === 1, 'save');
      const entry = (await h.calls('SaveSettings'))[0][0].channels.devices[0];
      assert.deepEqual(entry, { device_id: 'mic-b', channels_mode: 'stereo', gain: 2.5, activation_enabled: true });

      await h.page.getByTestId('device-back').click();
      await until(async () => (await h.calls('ActivateAudioSettingsPage')).length === 2, 'reactivated');
      // "audio_settings:activated" reloads the list; an empty answer keeps it.
      await until(async () => (await h.page.locator('.device').count()) === 6, 'devices');
      await h.set('GetAudioSettingsDevices', { value: [] });
      await h.emit('audio_settings:activated', {});
      await new Promise((r) => setTimeout(r, 50));
      assert.equal(await h.page.locator('.device').count(), 6);
      await tab(h, 'video');
      await until(async () => (await h.calls('DeactivateAudioSettingsPage')).length === 2, 'deactivated on leaving');
    } finally {
      await h.close();
    }
  });

  test('audio tab: a device the program lists meanwhile shows what the program stored', async () => {
    // New devices are not connected automatically: the program stores a
    // device it sees for the first time switched off.
    const settings = { ...SETTINGS, channels: { ...SETTINGS.channels, auto_connect_new_devices: false } };
    const h = await openSettings({ GetSettings: { value: settings }, GetAudioSettingsDevices: { value: DEVICES.slice(3) } });
    try {
      await until(async () => (await h.page.locator('.device').count()) === 3, 'devices');
      const fresh = { enabled: false, device_id: 'usb', device_name: 'USB', channels_mode: 'mono', gain: 1, activation_threshold: 0, activation_enabled: false };
      await h.set('GetSettings', { value: { ...settings, channels: { ...settings.channels, devices: [...settings.channels.devices, fresh] } } });
      await h.set('GetAudioSettingsDevices', { value: [...DEVICES.slice(3), { id: 'usb', name: 'USB', isLoopback: false, channels: 1, sampleRate: 48000, isOnline: true }] });
      await h.emit('audio_settings:activated', {});
      await until(async () => (await h.page.locator('.device').count()) === 4, 'the new device');
      assert.equal(await h.page.getByTestId('device-switch-usb').isChecked(), false);
      assert.equal(await saveEnabled(h), false, 'the program\'s entry is no change of the page');
      // Switched on by the user: that one key goes to the program.
      await h.page.getByTestId('device-switch-usb').click({ force: true });
      await h.page.getByTestId('save').click();
      await until(async () => (await h.calls('SaveSettings')).length === 1, 'save');
      assert.deepEqual((await h.calls('SaveSettings'))[0][0], { channels: { devices: [{ enabled: true, device_id: 'usb' }] } });
    } finally {
      await h.close();
    }
  });

  test('audio tab: load failure and an empty list', async () => {
    const h = await openSettings({ GetAudioSettingsDevices: { error: 'no capture' } });
    try {
      await untilText(h, 'Не удалось загрузить список устройств');
      await h.set('GetAudioSettingsDevices', { value: [] });
      await tab(h, 'video');
      await tab(h, 'channels');
      await untilText(h, 'Устройства не найдены');
    } finally {
      await h.close();
    }
  });

  test('odd answers from the program leave every tab usable', async () => {
    const h = await openSettings({
      GetAudioSettingsDevices: { value: [{ id: 'z' }, null, { id: 'y', name: 'Ы', isOnline: true }] },
      GetAudioSettingsDeviceActivity: { value: 'loud' },
      GetVersionInfo: { value: 'v1' },
      GetAvailableMonitors: { value: {} },
      CheckServerStatus: { value: { status: 'ok', message: '', data: '{not json' } },
      GetUpdateState: { value: 42 },
      GetUpdateProgress: { value: { downloaded: 'a' } },
    });
    try {
      await until(async () => (await h.page.locator('.device').count()) === 2, 'devices');
      await h.run(300);
      await tab(h, 'video');
      await untilText(h, 'Загрузка мониторов...');
      await tab(h, 'application');
      await untilText(h, 'Запуск приложения при загрузке ОС');
      await tab(h, 'about');
      await untilText(h, 'Версия актуальна');
      await untilText(h, '(None)');
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });

  test('video and application tabs', async () => {
    const h = await openSettings({ GetAvailableMonitors: { pending: true }, EnableAutostart: { error: 'нет доступа' } });
    try {
      await tab(h, 'video');
      await untilText(h, 'Запускать запись экрана по умолчанию');
      await untilText(h, 'Выбранный монитор');
      assert.deepEqual(await h.page.locator('select option').allInnerTexts(), ['Загрузка мониторов...']);
      await h.settle('GetAvailableMonitors', { value: [ { width: 1920, height: 1080, is_primary: true }, { width: 1280, height: 1024 } ] });
      await until(async () => (await h.page.locator('select option').count()) === 2, 'monitors');
      assert.deepEqual(await h.page.locator('select option').allInnerTexts(), ['Основной монитор - 1920x1080', 'Монитор 2 - 1280x1024']);
      await h.page.getByTestId('monitor').selectOption('1');
      await nonBlankShot(h, 'settings-video');
      await h.page.getByTestId('save').click();
      await until(async () => (await h.calls('SaveSettings')).length === 1, 'save');
      assert.deepEqual((await h.calls('SaveSettings'))[0][0], { video_recording: { selected_monitor: 1 } });

      await tab(h, 'application');
      for (const t of ['Показывать панель при включении записи', 'Напоминать про запись при активации микрофона', 'Запуск приложения при загрузке ОС']) {
        await untilText(h, t);
      }
      const auto = h.page.getByTestId('autostart');
      assert.equal(await auto.innerText(), 'Добавить в автозагрузку');
      await auto.click();
      await untilText(h, 'Ошибка при изменении автозапуска: нет доступа');
      await h.set('EnableAutostart', { value: null });
      await auto.click();
      await until(async () => (await auto.innerText()) === 'Убрать из автозапуска', 'autostart on');
      assert.equal(await saveEnabled(h), false);
      await nonBlankShot(h, 'settings-application');
      await auto.click();
      await until(async () => (await auto.innerText()) === 'Добавить в автозагрузку', 'autostart off');
      assert.equal((await h.calls('DisableAutostart')).length, 1);
    } finally {
      await h.close();
    }
  });

  test('about tab: device, account, updates, offline notice, sign-out', async () => {
    const h = await openSettings({ IsOfflineMode: { value: true }, CheckForUpdate: { pending: true }, DownloadUpdate: { pending: true }, ApplyUpdate: { error: 'busy' } });
    try {
      await tab(h, 'about');
      for (const t of [
        'Работа без подключения к серверу',
        'Приложение работает в автономном режиме. Записи сохраняются локально и будут загружены после восстановления связи.',
        'Информация об устройстве',
        'Версия:',
        '102 (main) - 2026-02-01T10:00:00',
        'Версия актуальна',
        'Сервер:',
        'https://rec.example.test:443',
        'Имя устройства:',
        'Рабочий ноутбук',
        'Аккаунт:',
        'anna@example.test',
        'Устройство создано:',
        '03.02.2026, 04:05:06',
        'Разлогиниться',
        'Сообщить об ошибке',
      ]) {
        await untilText(h, t);
      }
      assert.equal(await h.page.getByTestId('key-stored').innerText(), 'сохранён');
      assert.ok(!(await h.text()).includes('auth_key'));
      assert.equal(await h.page.getByTestId('version').getAttribute('class'), 'version-current');
      await nonBlankShot(h, 'settings-about');

      // The offline flag is asked again every 5 s.
      const polls = (await h.calls('IsOfflineMode')).length;
      await h.run(5000);
      await until(async () => (await h.calls('IsOfflineMode')).length === polls + 1, 'offline poll');

      // Update: check, download with an unknown total, ready, failed install.
      await h.page.getByRole('button', { name: 'Проверить' }).click();
      await untilText(h, 'Проверка обновлений...');
      await h.settle('CheckForUpdate', { value: { available: true, manifest: { version: '1.4.0', build_date: 'x', msi_size: 1234 } } });
      await untilText(h, 'Доступна версия 1.4.0');
      assert.equal(await h.page.getByTestId('version').getAttribute('class'), 'version-outdated');
      await h.page.getByRole('button', { name: 'Обновить' }).click();
      await h.emit('update:progress', { downloaded: 20 * 1024 + 5, total: 0, percent: 0 });
      await untilText(h, 'Загрузка: 20 КБ');
      assert.equal(await h.page.getByTestId('update-progress').evaluate((e) => e.style.width), '0%');
      await h.emit('update:progress', { downloaded: 500, total: 1000, percent: 49.6 });
      await untilText(h, 'Загрузка: 50%');
      await h.settle('DownloadUpdate', { value: '/tmp/pkg' });
      await untilText(h, 'Обновление готово к установке');
      await h.page.getByRole('button', { name: 'Применить' }).click();
      await untilText(h, 'Ошибка проверки обновлений');
      await h.emit('update:available', { version: '1.5.0', buildDate: 'y', packageSize: 9 });
      await untilText(h, 'Доступна версия 1.5.0');
      // The notice after a finished background download offers to install.
      await h.emit('update:available', { version: '1.6.0', buildDate: 'z', packageSize: 9, ready: true });
      await untilText(h, 'Обновление готово к установке');
      await h.page.getByRole('button', { name: 'Применить' }).waitFor();
      await h.emit('update:state', { state: 'idle' });
      await untilText(h, 'Версия актуальна');

      // The device name is edited in the working copy and saved.
      await h.page.getByTestId('edit-name').click();
      await h.page.getByTestId('client-name-edit').fill('Новое имя');
      await h.page.getByTestId('client-name-edit').press('Enter');
      await h.page.getByTestId('save').click();
      await until(async () => (await h.calls('SaveSettings')).length === 1, 'save');
      assert.deepEqual((await h.calls('SaveSettings'))[0][0], { client_name: 'Новое имя' });

      // A failed sign-out stays; a good one goes to the sign-in screen.
      await h.set('Logout', { error: 'locked' });
      await h.page.getByText('Разлогиниться').click();
      await untilText(h, 'Не удалось выйти: внутренняя ошибка программы (подробности в журнале)');
      assert.equal(await h.screen(), 'settings');
      await h.set('Logout', { value: null });
      await h.page.getByText('Разлогиниться').click();
      await until(async () => (await h.screen()) === 'login', 'login');
      assert.equal((await h.calls('EnsureWindowVisibleForAuth')).length, 1);
    } finally {
      await h.close();
    }
  });

  test('problem report: failure keeps the text, success returns to the about tab', async () => {
    const h = await openSettings({ SendFeedbackReport: { pending: true } });
    try {
      await tab(h, 'about');
      await h.page.getByText('Сообщить об ошибке').click();
      await until(async () => (await h.screen()) === 'feedback', 'feedback');
      for (const t of ['Сообщить об ошибке', 'Опишите проблему', 'Отмена', 'Отправить']) await untilText(h, t);
      assert.equal(await h.page.getByPlaceholder('Расскажите, что пошло не так...').count(), 1);
      await h.page.getByTestId('feedback-text').fill('Не пишет звук');
      await nonBlankShot(h, 'main-feedback');
      await h.page.getByRole('button', { name: 'Отправить' }).click();
      await untilText(h, 'Отправка...');
      assert.ok(await h.page.getByRole('button', { name: 'Отмена' }).isDisabled());
      await h.settle('SendFeedbackReport', { error: 'upload failed' });
      await untilText(h, 'Не удалось отправить отчёт: внутренняя ошибка программы (подробности в журнале)');
      assert.equal(await h.page.getByTestId('feedback-text').inputValue(), 'Не пишет звук');
      await h.set('SendFeedbackReport', { value: null });
      await h.page.getByRole('button', { name: 'Отправить' }).click();
      await until(async () => (await h.screen()) === 'settings', 'back');
      await untilText(h, 'Информация об устройстве');
      assert.deepEqual((await h.calls('SendFeedbackReport')).map((a) => a[0]), ['Не пишет звук', 'Не пишет звук']);
      // "Отмена" returns to the about tab as well.
      await h.page.getByText('Сообщить об ошибке').click();
      await h.page.getByRole('button', { name: 'Отмена' }).click();
      await untilText(h, 'Информация об устройстве');
    } finally {
      await h.close();
    }
  });
});

describe('panel', () => {
  const panelAnswers = (extra = {}) => ({
    GetSettings: { value: { video_recording: { start_by_default: false } } },
    IsScreencastActive: { value: false },
    GetRecordingDuration: { value: 307 },
    ...extra,
  });
  const icon = (h, testid) => h.page.getByTestId(testid).locator('svg').getAttribute('data-icon');

  test('first render, layout and the bar size', async () => {
    const h = await openPage({ mode: 'panel', clock: false, answers: panelAnswers() });
    try {
      await untilText(h, 'Записать');
      const fcp = await h.page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? -1);
      const js = readdirSync(join(distDir, 'assets')).filter((f) => f.endsWith('.js'));
      const gz = js.map((f) => gzipSync(readFileSync(join(distDir, 'assets', f))).length).reduce((a, b) => a + b, 0);
      console.log(`# measured: panel first contentful paint ${fcp.toFixed(0)} ms; script bundle ${(gz / 1024).toFixed(1)} KB gzip`);
      const box = await h.page.locator('.panel').boundingBox();
      assert.equal(box.width, 298);
      assert.equal(box.height, 52);
      const scroll = await h.page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight]);
      assert.deepEqual(scroll, [306, 52]);
      assert.ok(await h.page.locator('.panel').evaluate((e) => e.classList.contains('platform-linux')));
      const names = await h.callNames();
      assert.ok(!names.includes('NotifyFrontendReady'));
      assert.ok(!(await h.log()).includes('on:auth:required'));
      await nonBlankShot(h, 'panel-idle');
    } finally {
      await h.close();
    }
  });

  test('a notification the desktop cannot show appears in the panel with its buttons', async () => {
    const h = await openPage({ mode: 'panel', answers: panelAnswers({ NotificationAction: { value: null } }) });
    try {
      await untilText(h, 'Записать');
      await h.emit('notification:panel', {
        kind: 'update_ready', title: 'Обновление загружено', body: 'Нажмите чтобы установить обновление', tag: 0,
        buttons: [{ label: 'Применить', action: 'apply_update' }],
      });
      await untilText(h, 'Обновление загружено');
      const box = await h.page.locator('.panel').boundingBox();
      assert.deepEqual([box.width, box.height], [298, 52]);
      await nonBlankShot(h, 'panel-notice');
      await h.page.getByRole('button', { name: 'Применить' }).click();
      await until(async () => (await h.calls('NotificationAction')).length === 1, 'action');
      assert.deepEqual((await h.calls('NotificationAction'))[0], ['apply_update', 0]);
      await untilText(h, 'Записать');
      // Closed without a press: nothing is done.
      await h.emit('notification:panel', { title: 'Включить запись?', body: '', tag: 7, buttons: [{ label: 'Включить запись', action: 'start_recording' }] });
      await h.page.getByRole('button', { name: 'Закрыть' }).click();
      await untilText(h, 'Записать');
      assert.equal((await h.calls('NotificationAction')).length, 1);
    } finally {
      await h.close();
    }
  });

  test('record, running time, speech, screen recording, stop, link', async () => {
    const h = await openPage({ mode: 'panel', answers: panelAnswers({ StartRecording: { error: 'recording already active' } }) });
    try {
      await untilText(h, 'Записать');
      assert.equal(await icon(h, 'record'), 'circle');
      // A failed start: "Ошибка" for 5 s, still idle.
      await h.page.getByTestId('record').click();
      await untilText(h, 'Ошибка');
      assert.equal(await icon(h, 'record'), 'x');
      await nonBlankShot(h, 'panel-error');
      await h.run(5000);
      await untilText(h, 'Записать');
      await h.page.getByTestId('record').click();
      await untilText(h, 'Ошибка');
      // Every device switched off: the refusal says so.
      await h.set('StartRecording', { error: 'no enabled devices' });
      await h.page.getByTestId('record').click();
      await untilText(h, 'Нет устройств');
      assert.equal(await h.page.getByTestId('record').getAttribute('title'), 'Запись не началась: нет включённых устройств');
      // A double click while the start is under way starts once.
      await h.set('StartRecording', { pending: true });
      await h.page.getByTestId('record').click();
      await h.page.getByTestId('record').click();
      assert.equal((await h.calls('StartRecording')).length, 4);
      await h.settle('StartRecording', { value: null });
      await until(async () => (await h.page.getByTestId('timer').count()) === 1, 'recording');
      await untilText(h, '05:07');
      assert.equal((await h.calls('IsScreencastActive')).length, 1);
      assert.equal(await icon(h, 'screen'), 'monitor-off');
      await h.set('GetRecordingDuration', { value: 7500 });
      await h.run(1000);
      await untilText(h, '125:00');

      const colour = () => h.page.getByTestId('speech').getAttribute('data-color');
      assert.equal(await colour(), '#9ca3af');
      await h.emit('speech:start_mic', {});
      await until(async () => (await colour()) === '#22c55e', 'mic colour');
      await h.emit('speech:start_mon', {});
      await until(async () => (await colour()) === '#22d3ee', 'monitor colour');
      await nonBlankShot(h, 'panel-recording');
      await h.emit('speech:stop_mon', {});
      await until(async () => (await colour()) === '#22c55e', 'mic colour again');
      await h.emit('speech:stop_mic', {});
      await until(async () => (await colour()) === '#9ca3af', 'silence');

      await h.set('StartScreencast', { error: 'no display' });
      await h.page.getByTestId('screen').click();
      await until(async () => (await h.calls('StartScreencast')).length === 1, 'screencast call');
      assert.equal(await icon(h, 'screen'), 'monitor-off');
      await h.set('StartScreencast', { value: null });
      await h.page.getByTestId('screen').click();
      await until(async () => (await icon(h, 'screen')) === 'monitor', 'screencast on');
      await h.page.getByTestId('screen').click();
      await until(async () => (await icon(h, 'screen')) === 'monitor-off', 'screencast off');
      assert.equal((await h.calls('StopScreencast')).length, 1);

      await h.set('StopRecording', { error: 'x' });
      await h.page.getByTestId('stop').click();
      await until(async () => (await h.calls('StopRecording')).length === 1, 'stop call');
      assert.equal(await h.page.getByTestId('timer').count(), 1);
      await h.set('StopRecording', { value: null });
      await h.page.getByTestId('stop').click();
      await untilText(h, 'Записать');
      assert.equal(await h.page.getByTestId('link').count(), 1);
      const polls = (await h.calls('GetRecordingDuration')).length;
      await h.run(3000);
      assert.equal((await h.calls('GetRecordingDuration')).length, polls);

      await h.set('OpenLastRecordingInBrowser', { error: 'no recordings' });
      await h.page.getByTestId('link').click();
      await until(async () => (await h.page.getByTestId('link').getAttribute('class')).includes('error'), 'link error');
      await h.run(3000);
      await until(async () => !(await h.page.getByTestId('link').getAttribute('class')).includes('error'), 'link error gone');

      await h.page.getByTestId('settings').click();
      await h.page.getByTestId('hide').click();
      await until(async () => (await h.calls('HidePanelWindow')).length === 1, 'hide');
      assert.equal((await h.calls('ToggleMainWindow')).length, 1);
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });

  test('hot keys, by physical key, not in text fields', async () => {
    const h = await openPage({ mode: 'panel', answers: panelAnswers({ StartScreencast: { value: null } }) });
    try {
      await untilText(h, 'Записать');
      const press = (code, key, target = 'window') =>
        h.page.evaluate(
          ([c, k, t]) => {
            const e = new KeyboardEvent('keydown', { code: c, key: k, ctrlKey: true, cancelable: true, bubbles: true });
            (t === 'window' ? document.body : document.getElementById(t)).dispatchEvent(e);
            return e.defaultPrevented;
          },
          [code, key, target],
        );
      assert.equal(await press('KeyS', 's'), true);
      assert.equal((await h.calls('StopRecording')).length, 0);
      await h.page.evaluate(() => {
        const i = document.createElement('input');
        i.id = 'field';
        document.body.appendChild(i);
        i.focus();
      });
      assert.equal(await press('KeyR', 'r', 'field'), false);
      assert.equal((await h.calls('StartRecording')).length, 0);
      await h.page.evaluate(() => document.getElementById('field').remove());
      // A Russian layout: the key reads "к", the physical key is R.
      assert.equal(await press('KeyR', 'к'), true);
      await until(async () => (await h.page.getByTestId('timer').count()) === 1, 'recording');
      assert.equal(await press('KeyV', 'м'), true);
      await until(async () => (await icon(h, 'screen')) === 'monitor', 'screen on');
      assert.equal(await press('KeyS', 'ы'), true);
      await untilText(h, 'Записать');
      assert.equal((await h.calls('StopRecording')).length, 1);
      const menu = await h.page.evaluate(() => {
        const e = new MouseEvent('contextmenu', { cancelable: true, bubbles: true });
        document.querySelector('.panel').dispatchEvent(e);
        return e.defaultPrevented;
      });
      assert.equal(menu, true);
      // Dragging: the bar moves the window, its buttons do not.
      await h.page.locator('.drag-handle').dispatchEvent('mousedown', { button: 0 });
      await h.page.getByTestId('record').dispatchEvent('mousedown', { button: 0 });
      assert.equal(await h.page.evaluate(() => window.__qv.drags), 1);
    } finally {
      await h.close();
    }
  });

  test('events: started elsewhere, stopped, access denied, settings updated', async () => {
    const h = await openPage({ mode: 'panel', answers: panelAnswers() });
    try {
      await untilText(h, 'Записать');
      await h.set('GetSettings', { value: { video_recording: { start_by_default: true } } });
      await h.emit('settings:updated');
      await until(async () => (await icon(h, 'record')) === 'monitor', 'video by default');

      await h.emit('recording:started', {});
      await untilText(h, '05:07');
      assert.equal((await h.calls('IsScreencastActive')).length, 1);
      await h.emit('speech:start_mic', {});
      await h.emit('device:access_denied', { deviceName: 'USB Mic', message: 'denied' });
      await untilText(h, 'Записать');
      assert.equal(await h.page.getByTestId('link').count(), 0);
      const cls = () => h.page.locator('.panel').getAttribute('class');
      assert.match(await cls(), /flash-red/);
      await nonBlankShot(h, 'panel-access-denied');
      await h.run(200);
      await until(async () => /flash-dark/.test(await cls()), 'dark step');
      await h.run(200);
      await until(async () => /flash-red/.test(await cls()), 'red step');
      // A second notice during the flash starts no second flash.
      await h.emit('device:access_denied', {});
      await h.run(1200);
      await until(async () => /flash-dark/.test(await cls()), 'held dark');
      await h.run(1000);
      assert.match(await cls(), /flash-dark/);
      await h.page.locator('.panel .spacer').click();
      await until(async () => !/flash-/.test(await cls()), 'cleared');

      await h.emit('recording:started', {});
      await untilText(h, '05:07');
      await h.emit('recording:stopped', {});
      await untilText(h, 'Записать');
      assert.equal(await h.page.getByTestId('link').count(), 1);
    } finally {
      await h.close();
    }
  });
});
