// Panel mode: the always-on-top recording bar.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, hostOs, on } from '../bridge/bridge';
import type { RecorderSettings } from '../bridge/types';
import { NO_ENABLED_DEVICES as NO_DEVICES, errorText } from '../ui/notice';
import {
  IconCircle,
  IconExternal,
  IconGear,
  IconMinus,
  IconMonitor,
  IconMonitorOff,
  IconSpeech,
  IconSquare,
  IconX,
} from '../ui/icons';

type State = 'IDLE' | 'RECORDING';
type Flash = 'none' | 'red' | 'dark';

interface PanelNotice {
  title: string;
  body: string;
  tag: number;
  buttons: { label: string; action: string }[];
}

function readNotice(d: Record<string, unknown>): PanelNotice | null {
  if (typeof d.title !== 'string') return null;
  const buttons = Array.isArray(d.buttons)
    ? d.buttons.filter(
        (b): b is { label: string; action: string } =>
          !!b && typeof b.label === 'string' && typeof b.action === 'string',
      )
    : [];
  return { title: d.title, body: typeof d.body === 'string' ? d.body : '', tag: typeof d.tag === 'number' ? d.tag : 0, buttons };
}

const RECORD_ERROR_MS = 5000;
const LINK_ERROR_MS = 3000;
const FLASH_STEP_MS = 200;
const FLASH_STEPS = 8;

export function formatDuration(total: number): string {
  const s = Math.max(0, Math.floor(total));
  return String(Math.floor(s / 60)).padStart(2, '0') + ':' + String(s % 60).padStart(2, '0');
}

function isTextField(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) {
    return !['checkbox', 'radio', 'button', 'submit', 'range', 'reset', 'file', 'color'].includes(el.type);
  }
  return (el as HTMLElement).isContentEditable === true;
}

export function Panel() {
  const [state, setState] = useState<State>('IDLE');
  const [duration, setDuration] = useState(0);
  const [screencast, setScreencast] = useState(false);
  // Why the last start was refused, in the user's words; null when it was not.
  const [recordError, setRecordError] = useState<string | null>(null);
  const [linkError, setLinkError] = useState(false);
  const [showLink, setShowLink] = useState(false);
  const [speechMic, setSpeechMic] = useState(false);
  const [speechMon, setSpeechMon] = useState(false);
  const [flash, setFlash] = useState<Flash>('none');
  const [videoByDefault, setVideoByDefault] = useState(false);
  // A notification the desktop could not show (no notification server).
  const [desktopNotice, setDesktopNotice] = useState<PanelNotice | null>(null);
  const notice = useRef<{ deviceName: string; message: string } | null>(null);
  const flashing = useRef(false);
  const flashTimer = useRef<ReturnType<typeof setInterval>>();
  const recordErrorTimer = useRef<ReturnType<typeof setTimeout>>();
  const linkErrorTimer = useRef<ReturnType<typeof setTimeout>>();
  const stateRef = useRef<State>('IDLE');
  stateRef.current = state;
  const screencastRef = useRef(false);
  screencastRef.current = screencast;
  const os = hostOs();

  const toIdle = () => {
    setState('IDLE');
    setDuration(0);
    setScreencast(false);
    setSpeechMic(false);
    setSpeechMon(false);
  };

  const refreshScreencast = () =>
    call<boolean>('IsScreencastActive')
      .then((v) => setScreencast(v === true))
      .catch(() => {});

  const readSettings = () =>
    call<RecorderSettings | null>('GetSettings')
      .then((s) => setVideoByDefault(s?.video_recording?.start_by_default === true))
      .catch(() => {});

  useEffect(() => {
    void readSettings();
    const offs = [
      on('settings:updated', () => void readSettings()),
      on('recording:started', () => {
        setState('RECORDING');
        void refreshScreencast();
      }),
      on('recording:stopped', () => {
        toIdle();
        setShowLink(true);
      }),
      on('device:access_denied', (d) => {
        toIdle();
        notice.current = {
          deviceName: typeof d.deviceName === 'string' && d.deviceName ? d.deviceName : 'Unknown device',
          message: typeof d.message === 'string' && d.message ? d.message : 'Microphone access denied',
        };
        if (flashing.current) return;
        flashing.current = true;
        let step = 0;
        setFlash('red');
        flashTimer.current = setInterval(() => {
          step++;
          if (step >= FLASH_STEPS) {
            clearInterval(flashTimer.current);
            flashing.current = false;
            setFlash('dark');
            return;
          }
          setFlash(step % 2 === 0 ? 'red' : 'dark');
        }, FLASH_STEP_MS);
      }),
      on('notification:panel', (d) => setDesktopNotice(readNotice(d))),
      on('speech:start_mic', () => setSpeechMic(true)),
      on('speech:stop_mic', () => setSpeechMic(false)),
      on('speech:start_mon', () => setSpeechMon(true)),
      on('speech:stop_mon', () => setSpeechMon(false)),
    ];
    return () => {
      offs.forEach((f) => f());
      clearInterval(flashTimer.current);
      clearTimeout(recordErrorTimer.current);
      clearTimeout(linkErrorTimer.current);
    };
  }, []);

  // The running time, asked at once and then every second while recording.
  useEffect(() => {
    if (state !== 'RECORDING') return;
    let alive = true;
    const poll = () =>
      call<number>('GetRecordingDuration')
        .then((d) => alive && typeof d === 'number' && setDuration(d))
        .catch(() => {});
    void poll();
    const t = setInterval(poll, 1000);
    return () => {
      alive = false;
      clearInterval(t);
    };
  }, [state]);

  // One start or stop at a time: a double click must not start twice (the
  // second start would be refused and flag an error over a running recording).
  const busy = useRef(false);

  const record = async () => {
    if (busy.current) return;
    busy.current = true;
    clearTimeout(recordErrorTimer.current);
    setRecordError(null);
    try {
      await call('StartRecording');
    } catch (e) {
      setRecordError(errorText(e));
      recordErrorTimer.current = setTimeout(() => setRecordError(null), RECORD_ERROR_MS);
      return;
    } finally {
      busy.current = false;
    }
    setState('RECORDING');
    void refreshScreencast();
  };

  const stop = async () => {
    if (busy.current) return;
    busy.current = true;
    try {
      await call('StopRecording');
    } catch {
      return;
    } finally {
      busy.current = false;
    }
    toIdle();
    setShowLink(true);
  };

  const toggleScreencast = async () => {
    const want = !screencastRef.current;
    try {
      await call(want ? 'StartScreencast' : 'StopScreencast');
    } catch {
      return;
    }
    setScreencast(want);
  };

  const openLink = async () => {
    clearTimeout(linkErrorTimer.current);
    setLinkError(false);
    try {
      await call('OpenLastRecordingInBrowser');
    } catch {
      setLinkError(true);
      linkErrorTimer.current = setTimeout(() => setLinkError(false), LINK_ERROR_MS);
    }
  };

  // Hot keys by physical key, so that they work in any keyboard layout.
  const actions = useRef({ record, stop, toggleScreencast });
  actions.current = { record, stop, toggleScreencast };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!e.ctrlKey || e.altKey || e.metaKey) return;
      if (!['KeyR', 'KeyS', 'KeyV'].includes(e.code)) return;
      if (isTextField(document.activeElement)) return;
      e.preventDefault();
      if (e.repeat) return;
      const st = stateRef.current;
      if (e.code === 'KeyR' && st === 'IDLE') void actions.current.record();
      if (e.code === 'KeyS' && st === 'RECORDING') void actions.current.stop();
      if (e.code === 'KeyV' && st === 'RECORDING') void actions.current.toggleScreencast();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  const onBarClick = () => {
    if (notice.current && !flashing.current) {
      notice.current = null;
      setFlash('none');
    }
  };

  const speechColor = speechMon ? '#22d3ee' : speechMic ? '#22c55e' : '#9ca3af';

  if (desktopNotice) {
    const n = desktopNotice;
    const act = (action: string) => {
      setDesktopNotice(null);
      call('NotificationAction', [action, n.tag]).catch(() => {});
    };
    return (
      <div class={`panel panel-notice platform-${os || 'unknown'}`} data-qv-drag data-testid="panel-notice">
        <span class="notice-text" data-qv-drag title={n.body || n.title}>
          <b>{n.title}</b>
          {n.body && <span class="notice-body">{n.body}</span>}
        </span>
        {n.buttons.map((b) => (
          <button key={b.action} class="pbtn notice-btn" onClick={() => act(b.action)}>
            {b.label}
          </button>
        ))}
        <button class="pbtn" title="Закрыть" aria-label="Закрыть" onClick={() => setDesktopNotice(null)}>
          <IconX />
        </button>
      </div>
    );
  }

  return (
    <div
      class={`panel platform-${os || 'unknown'}` + (flash !== 'none' ? ` flash-${flash}` : '')}
      data-qv-drag
      data-state={state}
      onClick={onBarClick}
      onContextMenu={(e) => e.preventDefault()}
    >
      <div class="drag-handle" data-qv-drag aria-hidden="true">
        {[0, 1, 2, 3, 4, 5].map((i) => (
          <span key={i} class="dot" />
        ))}
      </div>
      {state === 'IDLE' ? (
        <>
          <button
            class={'pbtn record-btn' + (recordError !== null ? ' error' : '')}
            data-testid="record"
            title={recordError ? 'Запись не началась: ' + recordError : 'Начать запись (Ctrl+R)'}
            onClick={record}
          >
            {recordError !== null ? <IconX /> : videoByDefault ? <IconMonitor /> : <IconCircle />}
            <span class="pbtn-label">{recordError === null ? 'Записать' : recordError === NO_DEVICES ? 'Нет устройств' : 'Ошибка'}</span>
          </button>
          {showLink && (
            <button
              class={'pbtn link-btn' + (linkError ? ' error' : '')}
              data-testid="link"
              title="Открыть последнюю запись"
              onClick={openLink}
            >
              <IconExternal />
            </button>
          )}
          <span class="spacer" data-qv-drag />
          <button class="pbtn" data-testid="settings" title="Настройки" onClick={() => call('ToggleMainWindow').catch(() => {})}>
            <IconGear />
          </button>
        </>
      ) : (
        <>
          <button class="pbtn stop-btn" data-testid="stop" title="Остановить запись (Ctrl+S)" onClick={stop}>
            <IconSquare />
          </button>
          <span class="timer" data-testid="timer" data-qv-drag>
            {formatDuration(duration)}
          </span>
          <span class="speech" data-testid="speech" data-color={speechColor} style={{ color: speechColor }}>
            <IconSpeech />
          </span>
          <span class="spacer" data-qv-drag />
          <button
            class={'pbtn screen-btn' + (screencast ? ' on' : '')}
            data-testid="screen"
            title="Запись экрана (Ctrl+V)"
            aria-pressed={screencast}
            onClick={toggleScreencast}
          >
            {screencast ? <IconMonitor /> : <IconMonitorOff />}
          </button>
          <span class="separator" />
        </>
      )}
      <button class="pbtn" data-testid="hide" title="Скрыть панель" onClick={() => call('HidePanelWindow').catch(() => {})}>
        <IconMinus />
      </button>
    </div>
  );
}
