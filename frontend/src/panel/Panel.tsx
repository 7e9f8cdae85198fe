// Panel mode: the always-on-top recording bar.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, hostOs, on } from '../bridge/bridge';
import type { RecorderSettings } from '../bridge/types';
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
  const [recordError, setRecordError] = useState(false);
  const [linkError, setLinkError] = useState(false);
  const [showLink, setShowLink] = useState(false);
  const [speechMic, setSpeechMic] = useState(false);
  const [speechMon, setSpeechMon] = useState(false);
  const [flash, setFlash] = useState<Flash>('none');
  const [videoByDefault, setVideoByDefault] = useState(false);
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
    setRecordError(false);
    try {
      await call('StartRecording');
    } catch {
      setRecordError(true);
      recordErrorTimer.current = setTimeout(() => setRecordError(false), RECORD_ERROR_MS);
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
            class={'pbtn record-btn' + (recordError ? ' error' : '')}
            data-testid="record"
            title="Начать запись (Ctrl+R)"
            onClick={record}
          >
            {recordError ? <IconX /> : videoByDefault ? <IconMonitor /> : <IconCircle />}
            <span class="pbtn-label">{recordError ? 'Ошибка' : 'Записать'}</span>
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
