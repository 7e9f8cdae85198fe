import { render } from 'preact';
import './fonts.css';
import './styles.css';
import { startDrag } from './bridge/bridge';
import { ErrorBoundary } from './ui/ErrorBoundary';
import { MainApp } from './main/MainApp';
import { Panel } from './panel/Panel';

function installPageGuards(): void {
  // The page cannot be zoomed: Ctrl with the wheel, Ctrl with + - = 0, pinch.
  window.addEventListener(
    'wheel',
    (e) => {
      if (e.ctrlKey) e.preventDefault();
    },
    { passive: false },
  );
  window.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && ['+', '-', '=', '0'].includes(e.key)) e.preventDefault();
    if ((e.ctrlKey || e.metaKey) && ['Equal', 'Minus', 'Digit0', 'NumpadAdd', 'NumpadSubtract', 'Numpad0'].includes(e.code)) {
      e.preventDefault();
    }
  });
  for (const type of ['gesturestart', 'gesturechange', 'gestureend']) {
    document.addEventListener(type, (e) => e.preventDefault(), { passive: false } as AddEventListenerOptions);
  }
  document.addEventListener(
    'touchmove',
    (e) => {
      if (e.touches.length > 1) e.preventDefault();
    },
    { passive: false },
  );
  // Frameless windows move by their drag regions; controls inside them do not.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest('[data-qv-drag]')) return;
    if (e.target.closest('button, input, select, textarea, a, label, [data-qv-nodrag]')) return;
    startDrag();
  });
  window.addEventListener('unhandledrejection', (e) => {
    console.error('[page] unhandled rejection:', e.reason);
    e.preventDefault();
  });
}

const mode = new URLSearchParams(window.location.search).get('mode');
installPageGuards();
const root = document.getElementById('root')!;
render(<ErrorBoundary>{mode === 'panel' ? <Panel /> : <MainApp />}</ErrorBoundary>, root);
