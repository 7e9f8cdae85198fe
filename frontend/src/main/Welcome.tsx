import { call } from '../bridge/bridge';
import { reportFailure } from '../ui/notice';
import { IconCheck } from '../ui/icons';

export function Welcome(props: { onSettings: () => void }) {
  const openPanel = async () => {
    try {
      await call('ShowPanelWindow');
      await call('HideMainWindow');
    } catch (e) {
      reportFailure('Ошибка: ', e);
      return;
    }
    props.onSettings();
  };
  const openSettings = async () => {
    try {
      await call('ClearFirstLaunch');
    } catch (e) {
      reportFailure('Ошибка: ', e);
      return;
    }
    props.onSettings();
  };
  return (
    <div class="center-screen">
      <div class="card welcome-card">
        <div class="welcome-badge">
          <IconCheck size={28} />
        </div>
        <h2>Авторизация пройдена успешно</h2>
        <p class="muted">
          Ваш аккаунт успешно подключен к приложению Quorvane. Выберите действие для продолжения:
        </p>
        <div class="button-column">
          <button class="btn btn-primary" onClick={openPanel}>
            Открыть панель для записи
          </button>
          <button class="btn btn-secondary" onClick={openSettings}>
            Открыть окно настроек
          </button>
        </div>
      </div>
    </div>
  );
}
