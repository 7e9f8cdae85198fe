// The sign-in screen: through the browser with a 30 s countdown, or with a
// typed key.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, on } from '../bridge/bridge';
import type { AuthResult } from '../bridge/types';
import { Spinner } from '../ui/controls';
import { errorText } from '../ui/notice';

const WAIT_SECONDS = 30;

export function Login(props: { onSignedIn: () => void }) {
  const [clientName, setClientName] = useState('');
  const [pending, setPending] = useState(false);
  const [repeat, setRepeat] = useState(false);
  const [countdown, setCountdown] = useState(WAIT_SECONDS);
  const [message, setMessage] = useState('');
  const [key, setKey] = useState('');
  const [keyBusy, setKeyBusy] = useState(false);
  const alive = useRef(true);
  const done = useRef(false);
  const generation = useRef(0);
  const tick = useRef<ReturnType<typeof setInterval>>();
  const deadline = useRef<ReturnType<typeof setTimeout>>();
  const nameTouched = useRef(false);

  const stopTimers = () => {
    clearInterval(tick.current);
    clearTimeout(deadline.current);
  };

  const signedIn = () => {
    stopTimers();
    if (done.current || !alive.current) return;
    done.current = true;
    props.onSignedIn();
  };

  useEffect(() => {
    alive.current = true;
    call<string>('GetClientName')
      .then((n) => {
        if (alive.current && !nameTouched.current) setClientName(typeof n === 'string' ? n : '');
      })
      .catch(() => {});
    const off = on('auth:success', () => signedIn());
    return () => {
      alive.current = false;
      stopTimers();
      off();
    };
  }, []);

  const onName = (v: string) => {
    nameTouched.current = true;
    setClientName(v);
    call('UpdateClientName', [v]).catch(() => {});
  };

  const startBrowser = () => {
    setMessage('');
    setRepeat(false);
    setPending(true);
    setCountdown(WAIT_SECONDS);
    stopTimers();
    tick.current = setInterval(() => setCountdown((c) => (c > 0 ? c - 1 : 0)), 1000);
    deadline.current = setTimeout(() => {
      clearInterval(tick.current);
      setRepeat(true);
    }, WAIT_SECONDS * 1000);
    const mine = ++generation.current;
    call<AuthResult | null>('StartBrowserAuth', [], null).then(
      (r) => {
        if (r && r.success) {
          signedIn();
          return;
        }
        if (!alive.current || mine !== generation.current) return;
        stopTimers();
        setPending(false);
        setMessage(r?.message ?? '');
        setRepeat(true);
      },
      (e) => {
        if (!alive.current || mine !== generation.current) return;
        stopTimers();
        setPending(false);
        setMessage('Ошибка: ' + errorText(e));
        setRepeat(true);
      },
    );
  };

  const submitKey = async () => {
    const k = key.trim();
    if (k === '') {
      setMessage('Введите ключ активации');
      return;
    }
    setKeyBusy(true);
    try {
      const r = await call<AuthResult | null>('ManualAuth', [k]);
      if (r && r.success) {
        signedIn();
        return;
      }
      if (alive.current) setMessage(r?.message ?? '');
    } catch (e) {
      if (alive.current) setMessage('Ошибка: ' + errorText(e));
    } finally {
      if (alive.current) setKeyBusy(false);
    }
  };

  const waiting = pending && !repeat;
  const showKey = pending || repeat;
  let browserLabel;
  if (repeat) browserLabel = 'Запросить авторизацию повторно';
  else if (pending) browserLabel = 'Ожидание авторизации... ' + (countdown > 0 ? `(${countdown})` : '');
  else browserLabel = 'Войти через браузер';

  return (
    <div class="login-screen">
      <div class="login-head">
        <h1>Quorvane</h1>
        <p class="muted">Приложение для записи и распознавания речи</p>
      </div>
      <div class="card login-card">
        <h2>Вход в приложение</h2>
        <label class="field">
          <span class="field-label">Имя экземпляра</span>
          <input
            type="text"
            data-testid="client-name"
            value={clientName}
            disabled={pending}
            onInput={(e) => onName((e.currentTarget as HTMLInputElement).value)}
          />
          <span class="field-hint">Это имя будет отображаться в системе</span>
        </label>
        <button class="btn btn-primary btn-wide" data-testid="browser-auth" disabled={waiting} onClick={startBrowser}>
          {waiting && <Spinner small />}
          <span>{browserLabel}</span>
        </button>
        {showKey && (
          <div class="key-section">
            <p class="muted">
              {waiting
                ? 'Авторизация произойдёт автоматически. Если этого не происходит, вы можете ввести ключ активации вручную:'
                : 'Вы можете ввести ключ активации вручную:'}
            </p>
            <div class="key-row">
              <input
                type="text"
                data-testid="auth-key"
                placeholder="Ключ активации"
                value={key}
                autoComplete="off"
                spellcheck={false}
                onInput={(e) => setKey((e.currentTarget as HTMLInputElement).value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') {
                    e.preventDefault();
                    void submitKey();
                  }
                }}
              />
              <button class="btn btn-primary" data-testid="key-submit" disabled={key.trim() === '' || keyBusy} onClick={submitKey}>
                Войти
              </button>
            </div>
          </div>
        )}
        {message !== '' && (
          <div class="login-message" role="alert">
            {message}
          </div>
        )}
      </div>
    </div>
  );
}
