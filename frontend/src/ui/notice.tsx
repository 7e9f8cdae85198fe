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

/** The program's own text of a failure, as it is logged. */
export function programText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/**
 * Russian texts for the failures a user can meet, found by the program's
 * (English) wording; the first match wins. Order: the most specific first.
 */
export const NO_ENABLED_DEVICES = 'нет включённых устройств';

const KNOWN: [RegExp, string][] = [
  [/no enabled devices/i, NO_ENABLED_DEVICES],
  [/no (audio |capture )?devices|no monitors found/i, 'устройства не найдены'],
  [/no space left|disk full|ENOSPC/i, 'на диске нет места'],
  [/failed to open browser|xdg-open|no browser/i, 'не удалось открыть браузер'],
  [/update service not available/i, 'обновления недоступны'],
  [/no update (downloaded|available)/i, 'обновление ещё не загружено'],
  [/failed verification|checksum|sha-?256|digest/i, 'загруженное обновление повреждено, загрузите его снова'],
  [/download already in progress/i, 'обновление уже загружается'],
  [/invalid (auth |account )?key|unauthenticated|permission denied|\b403\b|no_auth/i, 'сервер не принял ключ'],
  [/unavailable|connection refused|connect|dial|timed? ?out|deadline|network|unreachable|resolve/i, 'сервер недоступен'],
];

const CYRILLIC = /[А-Яа-яЁё]/;

/**
 * The failure in the user's words: a known failure's Russian text; a text
 * the program already gives in Russian as it is; any other English text of
 * the program as a general message (the program's own text stays in its log
 * and in the page's console).
 */
export function errorText(e: unknown): string {
  const text = programText(e);
  for (const [pattern, russian] of KNOWN) if (pattern.test(text)) return russian;
  if (CYRILLIC.test(text)) return text;
  console.error(`[page] program error: ${text}`);
  return 'внутренняя ошибка программы (подробности в журнале)';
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
