import logo from '../assets/logo.svg';
import { call } from '../bridge/bridge';
import { IconX } from '../ui/icons';

export function TitleBar() {
  return (
    <div class="title-bar" data-qv-drag>
      <img class="title-logo" src={logo} width={16} height={16} alt="" draggable={false} />
      <span class="title-name">Quorvane</span>
      <button
        class="title-close"
        title="Закрыть"
        aria-label="Закрыть"
        onClick={() => call('HideWindow').catch(() => {})}
      >
        <IconX size={16} />
      </button>
    </div>
  );
}
