// The main window's error strip: a failed action shows its Russian message
// here and the screen stays usable.
import { useEffect, useState } from 'preact/hooks';
import { IconX } from './icons';

type Listener = (text: string | null) => void;
const listeners = new Set<Listener>();
let current: string | null = null;
let timer: ReturnType<typeof setTimeout> | undefined;

export function showError(text: string): void {
  current = text;
  clearTimeout(timer);
  timer = setTimeout(() => setNotice(null), 10_000);
  listeners.forEach((l) => l(current));
}

function setNotice(text: string | null) {
  current = text;
  listeners.forEach((l) => l(current));
}

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** Shows "<prefix><the failure's text>" in the error strip. */
export function reportFailure(prefix: string, e: unknown): void {
  showError(prefix + errorText(e));
}

export function ErrorStrip() {
  const [text, setText] = useState<string | null>(current);
  useEffect(() => {
    listeners.add(setText);
    return () => {
      listeners.delete(setText);
    };
  }, []);
  if (text === null) return null;
  return (
    <div class="error-strip" role="alert">
      <span>{text}</span>
      <button class="icon-btn" title="Закрыть" aria-label="Закрыть" onClick={() => setNotice(null)}>
        <IconX size={16} />
      </button>
    </div>
  );
}
