// Main mode: the start-up check and the main window's screens.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { call, hostOs, on } from '../bridge/bridge';
import { hasAuthKey, type PermissionsStatus, type RecorderSettings } from '../bridge/types';
import { Spinner } from '../ui/controls';
import { ErrorStrip, reportFailure } from '../ui/notice';
import { TitleBar } from './TitleBar';
import { Login } from './Login';
import { Permissions } from './Permissions';
import { Welcome } from './Welcome';
import { Settings, type SettingsTab } from './Settings';
import { Feedback } from './Feedback';

export type Screen = 'loading' | 'login' | 'permissions-windows' | 'after-login' | 'settings' | 'feedback';

/**
 * Whether the permissions the program needs are granted. Desktop platforms
 * whose program reports them (Windows, and Linux here) are asked; any other
 * answer, or a failed call, counts as granted.
 */
export async function permissionsPresent(forFirstLaunch: boolean): Promise<boolean> {
  try {
    if ((await call<boolean>('IsMacOS')) === true) return true;
    const windows = (await call<boolean>('IsWindows')) === true;
    if (!windows && hostOs() !== 'linux') return true;
    const st = await call<PermissionsStatus | null>('GetPermissionsStatusSilent');
    if (!st) return true;
    return st.microphone_granted === true && (!forFirstLaunch || st.notification_granted === true);
  } catch {
    return true;
  }
}

export function MainApp() {
  const [screen, setScreen] = useState<Screen>('loading');
  const [settingsTab, setSettingsTab] = useState<SettingsTab>('channels');
  const firstLaunch = useRef(false);
  const authRequired = useRef(false);

  const go = useCallback((s: Screen) => setScreen(s), []);

  useEffect(() => {
    let alive = true;
    // Once "auth:required" has arrived the sign-in screen stays, whatever the
    // start-up check finds later.
    const startupGo = (s: Screen) => {
      if (alive && !authRequired.current) setScreen(s);
    };

    const toSettingsBehindPanel = async () => {
      if (authRequired.current) return;
      let autostart = false;
      try {
        autostart = (await call<boolean>('IsAutostartMode')) === true;
      } catch {
        autostart = false;
      }
      try {
        if (!autostart) await call('ShowPanelWindow');
        await call('HideMainWindow');
      } catch (e) {
        // The main window stays up; the settings screen is usable there.
        reportFailure('Ошибка: ', e);
      }
      startupGo('settings');
    };

    const check = async () => {
      let s: RecorderSettings | null;
      try {
        s = await call<RecorderSettings | null>('GetSettings');
      } catch {
        try {
          s = await call<RecorderSettings | null>('GetSettings');
        } catch {
          startupGo('login');
          return;
        }
        if (!hasAuthKey(s)) startupGo('login');
        else await toSettingsBehindPanel();
        return;
      }
      if (!hasAuthKey(s)) {
        startupGo('login');
        return;
      }
      firstLaunch.current = s?.app_settings?.first_launch === true;
      if (firstLaunch.current) {
        const ok = await permissionsPresent(true);
        startupGo(ok ? 'after-login' : 'permissions-windows');
        return;
      }
      if (await permissionsPresent(false)) {
        await toSettingsBehindPanel();
      } else {
        if (authRequired.current) return;
        try {
          await call('EnsureWindowVisibleForAuth');
        } catch {
          /* the screen changes anyway */
        }
        startupGo('permissions-windows');
      }
    };

    void check();
    const off = on('auth:required', () => {
      authRequired.current = true;
      setScreen('login');
      call('EnsureWindowVisibleForAuth').catch(() => {});
    });
    call('NotifyFrontendReady').catch(() => {});
    return () => {
      alive = false;
      off();
    };
  }, []);

  const afterSignIn = useCallback(async () => {
    firstLaunch.current = true;
    authRequired.current = false;
    const ok = await permissionsPresent(true);
    setScreen(ok ? 'after-login' : 'permissions-windows');
  }, []);

  const openSettings = (tab: SettingsTab) => {
    setSettingsTab(tab);
    setScreen('settings');
  };

  if (screen === 'loading') {
    return (
      <div class="main-window">
        <div class="screen-loading" data-screen="loading">
          <Spinner />
          <span>Загрузка...</span>
        </div>
      </div>
    );
  }

  let body;
  switch (screen) {
    case 'login':
      body = <Login onSignedIn={afterSignIn} />;
      break;
    case 'permissions-windows':
      body = (
        <Permissions
          onNext={async () => {
            if (firstLaunch.current) {
              go('after-login');
              return;
            }
            try {
              await call('ShowPanelWindow');
              await call('HideMainWindow');
            } catch {
              /* the screen changes anyway */
            }
            openSettings('channels');
          }}
        />
      );
      break;
    case 'after-login':
      body = <Welcome onSettings={() => openSettings('channels')} />;
      break;
    case 'settings':
      body = (
        <Settings
          initialTab={settingsTab}
          onLoggedOut={() => go('login')}
          onFeedback={() => go('feedback')}
        />
      );
      break;
    case 'feedback':
      body = <Feedback onDone={() => openSettings('about')} />;
      break;
  }
  return (
    <div class="main-window">
      <TitleBar />
      <ErrorStrip />
      <div class="main-body" data-screen={screen}>
        {body}
      </div>
    </div>
  );
}
