// The settings screen: a working copy of the settings, four tabs, save and
// revert.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call } from '../bridge/bridge';
import type { MonitorInfo, RecorderSettings, ServerStatus, VersionInfo } from '../bridge/types';
import { hasAuthKey } from '../bridge/types';
import { Spinner, Switch } from '../ui/controls';
import { IconSave, IconUndo } from '../ui/icons';
import { reportFailure, showError } from '../ui/notice';
import { AudioTab } from './Audio';
import { AboutTab, type Satellite } from './About';
import { adoptDevices, clone, sameSettings, settingsDiff } from './settingsModel';

// Stored values the program's checks refuse: each is told once per page load.
const shownProblems = new Set<string>();

export type SettingsTab = 'channels' | 'video' | 'application' | 'about';

const TABS: { id: SettingsTab; label: string }[] = [
  { id: 'channels', label: 'Аудио' },
  { id: 'video', label: 'Видео' },
  { id: 'application', label: 'Приложение' },
  { id: 'about', label: 'О программе' },
];

export type Update = (fn: (w: RecorderSettings) => void) => void;

function parseSatellite(st: ServerStatus | null): Satellite | null {
  if (!st || st.status !== 'ok' || typeof st.data !== 'string' || st.data === '') return null;
  try {
    const v = JSON.parse(st.data);
    return v && typeof v === 'object' ? (v as Satellite) : null;
  } catch {
    return null;
  }
}

export function Settings(props: { initialTab: SettingsTab; onLoggedOut: () => void; onFeedback: () => void }) {
  const [tab, setTab] = useState<SettingsTab>(props.initialTab);
  const [saved, setSaved] = useState<RecorderSettings | null>(null);
  const [work, setWork] = useState<RecorderSettings | null>(null);
  const [saving, setSaving] = useState(false);
  const [offline, setOffline] = useState(false);
  const [version, setVersion] = useState<VersionInfo | null>(null);
  const [monitors, setMonitors] = useState<MonitorInfo[] | null>(null);
  const [satellite, setSatellite] = useState<Satellite | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    call<RecorderSettings | null>('GetSettings')
      .then((s) => {
        if (!alive.current || !s || typeof s !== 'object' || Array.isArray(s)) return;
        const fresh = (Array.isArray(s.problems) ? s.problems : []).filter((p) => !shownProblems.has(p));
        fresh.forEach((p) => shownProblems.add(p));
        if (fresh.length) showError(fresh.join(' '));
        delete s.problems;
        setSaved(clone(s));
        setWork(clone(s));
      })
      .catch(() => {});
    call<ServerStatus | null>('CheckServerStatus')
      .then((st) => alive.current && setSatellite(parseSatellite(st)))
      .catch(() => {});
    call<VersionInfo | null>('GetVersionInfo')
      .then((v) => alive.current && setVersion(v))
      .catch(() => {});
    call<MonitorInfo[] | null>('GetAvailableMonitors')
      .then((m) => alive.current && Array.isArray(m) && setMonitors(m))
      .catch(() => {});
    const pollOffline = () =>
      call<boolean>('IsOfflineMode')
        .then((v) => alive.current && setOffline(v === true))
        .catch(() => {});
    void pollOffline();
    const t = setInterval(pollOffline, 5000);
    return () => {
      alive.current = false;
      clearInterval(t);
    };
  }, []);

  const update: Update = (fn) =>
    setWork((prev) => {
      if (!prev) return prev;
      const next = clone(prev);
      fn(next);
      return next;
    });

  // Devices the program listed after the settings were read: both copies
  // take the program's entries, so their switches show what is stored and a
  // save does not send them back.
  const adopt = (program: RecorderSettings | null) => {
    const take = (s: RecorderSettings | null) => {
      if (!s) return s;
      const n = clone(s);
      return adoptDevices(n, program) ? n : s;
    };
    setSaved(take);
    setWork(take);
  };

  if (!work || !saved) {
    return (
      <div class="screen-loading" data-testid="settings-loading">
        <Spinner />
        <span>Загрузка...</span>
      </div>
    );
  }

  const unsaved = !sameSettings(work, saved);

  const save = async () => {
    const snapshot = clone(work);
    const changes = settingsDiff(saved, snapshot);
    if (!changes) return;
    setSaving(true);
    try {
      await call('SaveSettings', [changes]);
      if (alive.current) setSaved(snapshot);
    } catch (e) {
      reportFailure('Не удалось сохранить настройки: ', e);
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const revert = () => setWork(clone(saved));

  const toggleAutostart = async () => {
    const on = work.app_settings?.start_app_on_boot === true;
    try {
      await call(on ? 'DisableAutostart' : 'EnableAutostart');
    } catch (e) {
      reportFailure('Ошибка при изменении автозапуска: ', e);
      return;
    }
    if (!alive.current) return;
    const apply = (s: RecorderSettings | null) => {
      if (!s) return s;
      const n = clone(s);
      (n.app_settings ??= {}).start_app_on_boot = !on;
      return n;
    };
    setWork(apply);
    setSaved(apply);
  };

  const logout = async () => {
    try {
      await call('Logout');
    } catch (e) {
      reportFailure('Не удалось выйти: ', e);
      return;
    }
    call('EnsureWindowVisibleForAuth').catch(() => {});
    props.onLoggedOut();
  };

  return (
    <div class="settings-screen">
      <div class="settings-header">
        <h1>Настройки Quorvane</h1>
        <div class="settings-actions">
          <button
            class={'icon-btn save-btn' + (unsaved ? ' active' : '')}
            title="Сохранить"
            aria-label="Сохранить"
            data-testid="save"
            disabled={!unsaved || saving}
            onClick={save}
          >
            <IconSave size={20} />
          </button>
          <button
            class={'icon-btn revert-btn' + (unsaved ? ' active' : '')}
            title="Отменить изменения"
            aria-label="Отменить изменения"
            data-testid="revert"
            disabled={!unsaved || saving}
            onClick={revert}
          >
            <IconUndo size={20} />
          </button>
        </div>
      </div>
      <div class="settings-body">
        <nav class="tabs" role="tablist">
          {TABS.map((t) => (
            <button
              key={t.id}
              role="tab"
              aria-selected={tab === t.id}
              class={'tab' + (tab === t.id ? ' selected' : '')}
              data-tab={t.id}
              onClick={() => setTab(t.id)}
            >
              {t.label}
            </button>
          ))}
        </nav>
        <div class="tab-content">
          {tab === 'channels' && <AudioTab work={work} update={update} adopt={adopt} />}
          {tab === 'video' && <VideoTab work={work} update={update} monitors={monitors} />}
          {tab === 'application' && <AppTab work={work} update={update} onAutostart={toggleAutostart} />}
          {tab === 'about' && (
            <AboutTab
              work={work}
              update={update}
              offline={offline}
              version={version}
              satellite={satellite}
              keyStored={hasAuthKey(saved)}
              onLogout={logout}
              onFeedback={props.onFeedback}
            />
          )}
        </div>
      </div>
    </div>
  );
}

function VideoTab(props: { work: RecorderSettings; update: Update; monitors: MonitorInfo[] | null }) {
  const v = props.work.video_recording ?? {};
  const selected = typeof v.selected_monitor === 'number' ? v.selected_monitor : 0;
  return (
    <div class="tab-page">
      <div class="card">
        <Switch
          label="Запускать запись экрана по умолчанию"
          checked={v.start_by_default === true}
          onChange={(on) => props.update((w) => ((w.video_recording ??= {}).start_by_default = on))}
        />
        <label class="field">
          <span class="field-label">Выбранный монитор</span>
          <select
            data-testid="monitor"
            value={props.monitors ? String(selected) : 'loading'}
            disabled={!props.monitors}
            onChange={(e) => {
              const i = parseInt((e.currentTarget as HTMLSelectElement).value, 10);
              props.update((w) => ((w.video_recording ??= {}).selected_monitor = Number.isFinite(i) ? i : 0));
            }}
          >
            {props.monitors ? (
              props.monitors.map((m, i) => (
                <option key={i} value={String(i)}>
                  {(m.is_primary ? 'Основной монитор' : 'Монитор ' + (i + 1)) + ' - ' + m.width + 'x' + m.height}
                </option>
              ))
            ) : (
              <option value="loading">Загрузка мониторов...</option>
            )}
          </select>
        </label>
      </div>
    </div>
  );
}

function AppTab(props: { work: RecorderSettings; update: Update; onAutostart: () => void }) {
  const a = props.work.app_settings ?? {};
  const r = props.work.auto_recording ?? {};
  return (
    <div class="tab-page">
      <div class="card">
        <Switch
          label="Показывать панель при включении записи"
          checked={a.show_control_panel_on_recording_start === true}
          onChange={(on) => props.update((w) => ((w.app_settings ??= {}).show_control_panel_on_recording_start = on))}
        />
        <Switch
          label="Напоминать про запись при активации микрофона"
          checked={r.prompt_on_mic_activation === true}
          onChange={(on) => props.update((w) => ((w.auto_recording ??= {}).prompt_on_mic_activation = on))}
        />
      </div>
      <div class="card">
        <h3>Запуск приложения при загрузке ОС</h3>
        <button class="btn btn-secondary" data-testid="autostart" onClick={props.onAutostart}>
          {a.start_app_on_boot === true ? 'Убрать из автозапуска' : 'Добавить в автозагрузку'}
        </button>
      </div>
    </div>
  );
}

