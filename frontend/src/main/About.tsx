// The about tab: version and updates, server, device name, account, sign-out
// and the way to the problem report.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, on } from '../bridge/bridge';
import { reportFailure } from '../ui/notice';
import type { RecorderSettings, UpdateManifest, UpdateProgress, VersionInfo } from '../bridge/types';
import { Spinner } from '../ui/controls';
import { IconPencil } from '../ui/icons';
import type { Update } from './Settings';

export interface Satellite {
  name?: string;
  created_at?: string;
  account?: { owner_email?: string; owner_username?: string; name?: string };
}

export function formatCreatedAt(text: string | undefined): string {
  if (!text) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return d.toLocaleString('ru-RU', {
    day: '2-digit',
    month: '2-digit',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}

export function AboutTab(props: {
  work: RecorderSettings;
  update: Update;
  offline: boolean;
  version: VersionInfo | null;
  satellite: Satellite | null;
  keyStored: boolean;
  onLogout: () => void;
  onFeedback: () => void;
}) {
  const [updState, setUpdState] = useState('idle');
  const [editing, setEditing] = useState(false);
  const v = props.version;
  const acc = props.satellite?.account;
  const account = acc?.owner_email || acc?.owner_username || acc?.name || '(None)';
  const deviceName = props.satellite?.name || props.work.client_name || '';
  const versionClass =
    updState === 'available' || updState === 'downloading' || updState === 'ready'
      ? 'version-outdated'
      : updState === 'idle'
        ? 'version-current'
        : '';

  return (
    <div class="tab-page">
      {props.offline && (
        <div class="card notice-offline" data-testid="offline-notice">
          <b>Работа без подключения к серверу</b>
          <p>
            Приложение работает в автономном режиме. Записи сохраняются локально и будут загружены после
            восстановления связи.
          </p>
        </div>
      )}
      <div class="card">
        <h3>Информация об устройстве</h3>
        <div class="info-row">
          <span class="info-label">Версия:</span>
          <span class={versionClass} data-testid="version">
            {v ? `${v.package_version ?? ''} (${v.version ?? ''}) - ${v.build_date ?? ''}` : 'Загрузка...'}
          </span>
        </div>
        <UpdateBlock onState={setUpdState} />
        <div class="info-row">
          <span class="info-label">Сервер:</span>
          <span>{props.work.grpc_url ?? ''}</span>
        </div>
        <div class="info-row">
          <span class="info-label">Имя устройства:</span>
          {editing ? (
            <input
              type="text"
              data-testid="client-name-edit"
              value={props.work.client_name ?? ''}
              ref={(el) => el?.focus()}
              onInput={(e) => {
                const val = (e.currentTarget as HTMLInputElement).value;
                props.update((w) => (w.client_name = val));
              }}
              onKeyDown={(e) => e.key === 'Enter' && setEditing(false)}
              onBlur={() => setEditing(false)}
            />
          ) : (
            <span data-testid="device-name">{deviceName}</span>
          )}
          {!editing && (
            <button class="icon-btn" title="Изменить имя устройства" aria-label="Изменить имя устройства" data-testid="edit-name" onClick={() => setEditing(true)}>
              <IconPencil size={16} />
            </button>
          )}
        </div>
        <div class="info-row">
          <span class="info-label">Аккаунт:</span>
          <span data-testid="account">{account}</span>
        </div>
        <div class="info-row">
          <span class="info-label">Ключ активации:</span>
          <span data-testid="key-stored">{props.keyStored ? 'сохранён' : 'не сохранён'}</span>
        </div>
        <div class="info-row">
          <span class="info-label">Устройство создано:</span>
          <span data-testid="created-at">{formatCreatedAt(props.satellite?.created_at)}</span>
        </div>
      </div>
      <div class="button-row">
        <button class="btn btn-danger" onClick={props.onLogout}>
          Разлогиниться
        </button>
        <button class="btn btn-secondary" onClick={props.onFeedback}>
          Сообщить об ошибке
        </button>
      </div>
    </div>
  );
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function UpdateBlock(props: { onState: (s: string) => void }) {
  const [state, setStateRaw] = useState('idle');
  const [manifest, setManifest] = useState<UpdateManifest | null>(null);
  const [progress, setProgress] = useState<UpdateProgress>({ downloaded: 0, total: 0, percent: 0 });
  const alive = useRef(true);
  const setState = (s: string) => {
    if (!alive.current) return;
    setStateRaw(s);
    props.onState(s);
  };

  useEffect(() => {
    alive.current = true;
    call<string>('GetUpdateState')
      .then((s) => typeof s === 'string' && setState(s))
      .catch(() => {});
    call<UpdateProgress | null>('GetUpdateProgress')
      .then((p) => p && alive.current && setProgress({ downloaded: num(p.downloaded), total: num(p.total), percent: num(p.percent) }))
      .catch(() => {});
    call<UpdateManifest | null>('GetUpdateManifest')
      .then((m) => alive.current && setManifest(m))
      .catch(() => {});
    const offs = [
      on('update:available', (d) => {
        setManifest({ version: d.version as string, build_date: d.buildDate as string, package_size: num(d.packageSize) });
        // A notice about a package already downloaded and verified offers to install it.
        setState(d.ready === true ? 'ready' : 'available');
      }),
      on('update:progress', (d) =>
        alive.current && setProgress({ downloaded: num(d.downloaded), total: num(d.total), percent: num(d.percent) }),
      ),
      on('update:state', (d) => typeof d.state === 'string' && setState(d.state)),
    ];
    return () => {
      alive.current = false;
      offs.forEach((f) => f());
    };
  }, []);

  const check = async () => {
    setState('checking');
    try {
      const r = await call<{ available?: boolean; manifest?: Record<string, unknown> | null } | null>('CheckForUpdate');
      if (r?.available && r.manifest) {
        const m = r.manifest;
        if (alive.current)
          setManifest({
            version: m.version as string,
            build_date: m.build_date as string,
            package_size: num(m.dmg_size) || num(m.msi_size) || 0,
          });
        setState('available');
      } else {
        setState('idle');
      }
    } catch (e) {
      reportFailure('Не удалось проверить обновления: ', e);
      setState('error');
    }
  };
  const download = async () => {
    setState('downloading');
    try {
      await call('DownloadUpdate');
      setState('ready');
    } catch (e) {
      reportFailure('Не удалось загрузить обновление: ', e);
      setState('error');
    }
  };
  const apply = async () => {
    try {
      await call('ApplyUpdate');
    } catch (e) {
      reportFailure('Не удалось установить обновление: ', e);
      setState('error');
    }
  };

  let text;
  switch (state) {
    case 'checking':
      text = (
        <>
          <Spinner small /> Проверка обновлений...
        </>
      );
      break;
    case 'available':
      text = 'Доступна версия ' + (manifest?.version ?? '');
      break;
    case 'downloading':
      text =
        'Загрузка: ' +
        (progress.total > 0 ? Math.round(progress.percent) + '%' : Math.floor(progress.downloaded / 1024) + ' КБ');
      break;
    case 'ready':
      text = 'Обновление готово к установке';
      break;
    case 'error':
      text = 'Ошибка проверки обновлений';
      break;
    default:
      text = 'Версия актуальна';
  }
  const barWidth = progress.total > 0 ? Math.max(0, Math.min(100, progress.percent)) : 0;

  return (
    <div class="update-block" data-testid="update-block" data-state={state}>
      <span class="update-text">{text}</span>
      {state === 'downloading' && (
        <div class="progress">
          <div class="progress-fill" data-testid="update-progress" style={{ width: barWidth + '%' }} />
        </div>
      )}
      {(state === 'idle' || state === 'error') && (
        <button class="btn btn-small" onClick={check}>
          Проверить
        </button>
      )}
      {state === 'available' && (
        <button class="btn btn-small btn-primary" onClick={download}>
          Обновить
        </button>
      )}
      {state === 'ready' && (
        <button class="btn btn-small btn-primary" onClick={apply}>
          Применить
        </button>
      )}
    </div>
  );
}
