// The audio tab: devices with live levels, their switches and tuning, and the
// recording mode, codec and noise options.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, on } from '../bridge/bridge';
import type { DeviceActivity, DeviceInfo, RecorderSettings } from '../bridge/types';
import { RadioGroup, Switch } from '../ui/controls';
import { IconBack, IconTrash, IconTune } from '../ui/icons';
import type { Update } from './Settings';
import {
  channelWord,
  deviceEnabled,
  deviceTuning,
  findDevice,
  readNumber,
  removeDevice,
  setDeviceEnabled,
  setDeviceTuning,
} from './settingsModel';

const collator = new Intl.Collator('ru');

const isDevice = (d: unknown): d is DeviceInfo =>
  !!d && typeof d === 'object' && typeof (d as DeviceInfo).id === 'string';

function normalDevice(d: DeviceInfo): DeviceInfo {
  return {
    ...d,
    name: typeof d.name === 'string' && d.name !== '' ? d.name : d.id,
    isLoopback: d.isLoopback === true,
    isOnline: d.isOnline === true,
    channels: Number.isFinite(d.channels) ? d.channels : 0,
    sampleRate: Number.isFinite(d.sampleRate) ? d.sampleRate : 0,
  };
}

/** Microphones first, then system sound; each group by name. */
export function sortDevices(list: DeviceInfo[]): DeviceInfo[] {
  return [...list].sort((a, b) => {
    if (a.isLoopback !== b.isLoopback) return a.isLoopback ? 1 : -1;
    return collator.compare(a.name ?? '', b.name ?? '');
  });
}

export type Adopt = (program: RecorderSettings | null) => void;

export function AudioTab(props: { work: RecorderSettings; update: Update; adopt: Adopt }) {
  const [open, setOpen] = useState<{ id: string; name: string | null } | null>(null);
  if (open) {
    return <DeviceSettings id={open.id} knownName={open.name} work={props.work} update={props.update} onBack={() => setOpen(null)} />;
  }
  return (
    <DeviceList work={props.work} update={props.update} adopt={props.adopt} onOpen={(id, name) => setOpen({ id, name })} />
  );
}

function DeviceList(props: {
  work: RecorderSettings;
  update: Update;
  adopt: Adopt;
  onOpen: (id: string, name: string) => void;
}) {
  const [devices, setDevices] = useState<DeviceInfo[] | null>(null);
  const [loading, setLoading] = useState(true);
  const [failed, setFailed] = useState(false);
  const [levels, setLevels] = useState<Record<string, number>>({});
  const alive = useRef(true);
  const workRef = useRef(props.work);
  workRef.current = props.work;

  const load = async (keepOldWhenEmpty: boolean) => {
    try {
      const list = await call<DeviceInfo[] | null>('GetAudioSettingsDevices');
      if (!alive.current) return;
      const next = Array.isArray(list) ? list.filter(isDevice).map(normalDevice) : [];
      // The program stores a device it sees for the first time (switched on
      // only when new devices connect automatically): take its entry first,
      // so the switch never shows a device on that the program keeps off.
      if (next.some((d) => !findDevice(workRef.current, d.id))) {
        const program = await call<RecorderSettings | null>('GetSettings').catch(() => null);
        if (!alive.current) return;
        props.adopt(program);
      }
      setDevices((old) => (keepOldWhenEmpty && next.length === 0 && old && old.length ? old : next));
      setFailed(false);
    } catch {
      if (alive.current && !keepOldWhenEmpty) setFailed(true);
    } finally {
      if (alive.current) setLoading(false);
    }
  };

  useEffect(() => {
    alive.current = true;
    (async () => {
      try {
        await call('ActivateAudioSettingsPage');
      } catch {
        /* the list still shows what the settings know */
      }
      await load(false);
    })();
    const off = on('audio_settings:activated', () => void load(true));
    return () => {
      alive.current = false;
      off();
      call('DeactivateAudioSettingsPage').catch(() => {});
    };
  }, []);

  const online = (devices ?? []).filter((d) => d.isOnline);
  const onlineKey = online.map((d) => d.id).join('\n');
  useEffect(() => {
    if (!online.length) return;
    const ids = online.map((d) => d.id);
    const t = setInterval(async () => {
      for (const id of ids) {
        try {
          const a = await call<DeviceActivity | null>('GetAudioSettingsDeviceActivity', [id]);
          if (!alive.current) return;
          if (a && typeof a.level === 'number') setLevels((l) => ({ ...l, [id]: a.level }));
        } catch {
          /* the next poll asks again */
        }
      }
    }, 100);
    return () => clearInterval(t);
  }, [onlineKey]);

  const ch = props.work.channels ?? {};
  const codecs = props.work.video_recording?.codecs ?? 'opus-vp9';

  let list;
  if (loading) list = <div class="muted list-state">Загрузка устройств...</div>;
  else if (failed) list = <div class="error-text list-state">Не удалось загрузить список устройств</div>;
  else if (!devices || devices.length === 0) list = <div class="muted list-state">Устройства не найдены</div>;
  else
    list = (
      <div class="device-list">
        {sortDevices(devices).map((d) => {
          const level = Math.max(0, levels[d.id] ?? 0);
          const pct = Math.min(level * 100, 100);
          return (
            <div class={'device' + (d.isOnline ? '' : ' offline')} key={d.id} data-device={d.id}>
              <div class="device-top">
                <Switch
                  checked={deviceEnabled(props.work, d.id)}
                  onChange={(v) => props.update((w) => setDeviceEnabled(w, d.id, v))}
                  testid={'device-switch-' + d.id}
                />
                <span class="device-name">{d.name}</span>
                {!d.isOnline && (
                  <button
                    class="icon-btn"
                    title="Удалить устройство из настроек"
                    aria-label="Удалить устройство из настроек"
                    onClick={() => {
                      setDevices((l) => (l ?? []).filter((x) => x.id !== d.id));
                      props.update((w) => removeDevice(w, d.id));
                    }}
                  >
                    <IconTrash size={18} />
                  </button>
                )}
                <button
                  class="icon-btn"
                  title="Настройки устройства"
                  aria-label="Настройки устройства"
                  onClick={() => props.onOpen(d.id, d.name)}
                >
                  <IconTune size={18} />
                </button>
              </div>
              <div class="level-bar">
                <div class="level-fill" style={{ width: (d.isOnline ? pct : 0) + '%' }} />
              </div>
              <div class="device-caption">
                <span class="muted">
                  {(d.isLoopback ? 'Loopback' : 'Микрофон') +
                    ' · ' +
                    d.channels +
                    ' ' +
                    channelWord(d.channels) +
                    ' · ' +
                    d.sampleRate +
                    ' Hz'}
                </span>
                <span class="device-level">{d.isOnline ? Math.round(pct) + '%' : 'Отключено'}</span>
              </div>
            </div>
          );
        })}
      </div>
    );

  return (
    <div class="tab-page">
      <div class="card">{list}</div>
      <div class="card">
        <Switch
          label="Автоматически подключать новые устройства"
          checked={ch.auto_connect_new_devices !== false}
          onChange={(v) => props.update((w) => ((w.channels ??= {}).auto_connect_new_devices = v))}
        />
        <h3>Режим записи</h3>
        <RadioGroup
          name="mode"
          value={ch.mode === 'per_device' ? 'per_device' : 'merged'}
          options={[
            { value: 'merged', label: 'Merged (стерео: микрофоны + loopback)' },
            { value: 'per_device', label: 'Per Device (отдельный файл для каждого устройства)' },
          ]}
          onChange={(v) => props.update((w) => ((w.channels ??= {}).mode = v))}
        />
        <h3>Кодеки</h3>
        <RadioGroup
          name="codecs"
          value={codecs === 'aac-h264' ? 'aac-h264' : 'opus-vp9'}
          options={[
            { value: 'opus-vp9', label: 'Opus + VP9 (рекомендуемый)' },
            { value: 'aac-h264', label: 'AAC + H264 (для macOS)' },
          ]}
          onChange={(v) => props.update((w) => ((w.video_recording ??= {}).codecs = v))}
        />
        <Switch
          label="Подавлять шум на микрофоне"
          checked={ch.mic_noise_suppression === true}
          onChange={(v) => props.update((w) => ((w.channels ??= {}).mic_noise_suppression = v))}
        />
      </div>
    </div>
  );
}

function DeviceSettings(props: {
  id: string;
  knownName: string | null;
  work: RecorderSettings;
  update: Update;
  onBack: () => void;
}) {
  const [name, setName] = useState<string>(props.knownName || props.id);
  useEffect(() => {
    if (props.knownName) return;
    let alive = true;
    call<DeviceInfo[] | null>('GetAudioSettingsDevices')
      .then((l) => {
        const d = Array.isArray(l) ? l.find((x) => x.id === props.id) : undefined;
        if (alive && d?.name) setName(d.name);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [props.id]);

  const t = deviceTuning(props.work, props.id);
  const set = (patch: Partial<typeof t>) => props.update((w) => setDeviceTuning(w, props.id, { ...t, ...patch }));

  return (
    <div class="tab-page">
      <div class="card">
        <div class="device-settings-head">
          <button class="icon-btn" title="Назад" aria-label="Назад" data-testid="device-back" onClick={props.onBack}>
            <IconBack size={20} />
          </button>
          <h3>Настройки устройства</h3>
        </div>
        <div class="device-name big">{name}</div>
        <h3>Режим каналов</h3>
        <RadioGroup
          name="channels_mode"
          value={t.channels_mode}
          options={[
            { value: 'mono', label: 'Mono (моно)' },
            { value: 'stereo', label: 'Stereo (стерео)' },
          ]}
          onChange={(v) => set({ channels_mode: v })}
        />
        <h3>Усиление (Gain)</h3>
        <div class="slider-row">
          <input
            type="number"
            data-testid="gain-number"
            min={0}
            max={10}
            step={0.1}
            value={t.gain.toFixed(2)}
            onChange={(e) => set({ gain: readNumber((e.currentTarget as HTMLInputElement).value) })}
          />
          <input
            type="range"
            data-testid="gain-range"
            min={0}
            max={10}
            step={0.1}
            value={t.gain}
            onInput={(e) => set({ gain: readNumber((e.currentTarget as HTMLInputElement).value) })}
          />
        </div>
        <Switch
          label="Включить активацию по порогу"
          checked={t.activation_enabled}
          onChange={(v) => set({ activation_enabled: v })}
        />
        <h3>Порог активации</h3>
        <div class="slider-row">
          <input
            type="range"
            data-testid="threshold"
            min={0}
            max={1}
            step={0.01}
            value={t.activation_threshold}
            disabled={!t.activation_enabled}
            onInput={(e) => set({ activation_threshold: readNumber((e.currentTarget as HTMLInputElement).value) })}
          />
          <span class="muted">{t.activation_threshold.toFixed(2)}</span>
        </div>
      </div>
    </div>
  );
}
