// The permission screen: microphone and notifications, with how to switch
// each on in a Linux desktop's settings.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call } from '../bridge/bridge';
import { reportFailure } from '../ui/notice';

const MIC_STEPS = [
  'Откройте системные настройки (например, «Параметры» в GNOME или «Параметры системы» в KDE).',
  'Перейдите в раздел «Звук».',
  'Откройте устройства ввода.',
  'Выберите нужный микрофон и убедитесь, что он подключён.',
  'Включите микрофон: снимите отключение звука и поднимите уровень громкости.',
  'Если Quorvane установлен как Flatpak или Snap, в разделе «Приложения» разрешите ему доступ к микрофону.',
];

const NOTIFY_STEPS = [
  'Откройте системные настройки.',
  'Перейдите в раздел «Уведомления».',
  'Включите уведомления и выключите режим «Не беспокоить».',
  'Найдите «Quorvane» в списке приложений.',
  'Включите уведомления для Quorvane.',
];

function Row(props: {
  label: string;
  granted: boolean | null;
  yes: string;
  no: string;
  steps: string[];
  openLabel: string;
  onOpen: () => void;
}) {
  const [open, setOpen] = useState(false);
  const state = props.granted === null ? '…' : props.granted ? props.yes : props.no;
  return (
    <div class="perm-row">
      <div class={'perm-status ' + (props.granted ? 'ok' : props.granted === false ? 'bad' : '')}>
        {props.label}
        <b>{state}</b>
      </div>
      {props.granted === false && (
        <div class="perm-actions">
          <button class="btn btn-link" onClick={() => setOpen(!open)}>
            {open ? 'Скрыть инструкцию' : 'Как включить?'}
          </button>
          <button class="btn btn-secondary" onClick={props.onOpen}>
            {props.openLabel}
          </button>
          {open && (
            <ol class="perm-steps">
              {props.steps.map((s) => (
                <li key={s}>{s}</li>
              ))}
            </ol>
          )}
        </div>
      )}
    </div>
  );
}

export function Permissions(props: { onNext: () => void }) {
  const [mic, setMic] = useState<boolean | null>(null);
  const [notify, setNotify] = useState<boolean | null>(null);
  const [checking, setChecking] = useState(false);
  const alive = useRef(true);

  const check = async () => {
    setChecking(true);
    try {
      const [m, n] = await Promise.all([
        call<boolean>('CheckMicrophonePermission'),
        call<boolean>('CheckNotificationPermission'),
      ]);
      if (!alive.current) return;
      setMic(m === true);
      setNotify(n === true);
    } catch (e) {
      if (alive.current) reportFailure('Не удалось проверить разрешения: ', e);
    } finally {
      if (alive.current) setChecking(false);
    }
  };

  useEffect(() => {
    alive.current = true;
    void check();
    return () => {
      alive.current = false;
    };
  }, []);

  const open = (name: 'RequestMicrophonePermission' | 'RequestNotificationPermission') => {
    call(name).catch((e) => reportFailure('Ошибка: ', e));
  };

  const both = mic === true && notify === true;
  // Notifications are optional: without them the program shows what a
  // notification would in its panel. The microphone is not.
  const withoutNotifications = mic === true && notify === false;
  return (
    <div class="center-screen">
      <div class="card perm-card">
        <h2>Разрешения</h2>
        <Row
          label="Микрофон: "
          granted={mic}
          yes="разрешён"
          no="запрещён"
          steps={MIC_STEPS}
          openLabel="Открыть настройки микрофона"
          onOpen={() => open('RequestMicrophonePermission')}
        />
        <Row
          label="Уведомления: "
          granted={notify}
          yes="разрешены"
          no="запрещены"
          steps={NOTIFY_STEPS}
          openLabel="Открыть настройки уведомлений"
          onOpen={() => open('RequestNotificationPermission')}
        />
        <div class="card-footer">
          {both ? (
            <button class="btn btn-primary" onClick={props.onNext}>
              Далее
            </button>
          ) : (
            <>
              <button class="btn btn-primary" disabled={checking} onClick={check}>
                {checking ? 'Проверка...' : 'Проверить'}
              </button>
              {withoutNotifications && (
                <button class="btn btn-secondary" onClick={props.onNext}>
                  Продолжить без уведомлений
                </button>
              )}
            </>
          )}
        </div>
      </div>
    </div>
  );
}
