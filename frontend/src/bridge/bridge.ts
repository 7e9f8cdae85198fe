// The page's only way to the program: operations by id and pushed events,
// through the host's window.qvHost.
import { Op, type OpName } from './ops.gen';

export { Op };
export type { OpName };

interface QvHost {
  call(id: number, args: unknown[]): Promise<unknown>;
  on(name: string, cb: (...data: unknown[]) => void): () => void;
  os?: string;
  startDrag?(): void;
}

declare global {
  interface Window {
    qvHost?: QvHost;
  }
}

export const NO_HOST_MESSAGE = 'Нет связи с программой';
export const TIMEOUT_MESSAGE = 'Программа не ответила вовремя';

/** Page-side limit for one call; null waits as long as the program needs. */
const DEFAULT_TIMEOUT_MS = 15_000;
const TIMEOUTS: Partial<Record<OpName, number | null>> = {
  // The program itself waits up to 300 s for the browser's callback.
  StartBrowserAuth: null,
  ManualAuth: 60_000,
  CheckServerStatus: 60_000,
  CheckForUpdate: 60_000,
  DownloadUpdate: 35 * 60_000,
  ApplyUpdate: 120_000,
  SendFeedbackReport: 180_000,
  OpenLastRecordingInBrowser: 30_000,
  StartRecording: 30_000,
  StopRecording: 30_000,
  StartScreencast: 30_000,
  StopScreencast: 30_000,
  Logout: 30_000,
  EnableAutostart: 30_000,
  DisableAutostart: 30_000,
};

function host(): QvHost | undefined {
  return typeof window !== 'undefined' ? window.qvHost : undefined;
}

function asError(e: unknown): Error {
  if (e instanceof Error) return e;
  if (typeof e === 'string') return new Error(e);
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    return new Error((e as { message: string }).message);
  }
  return new Error(String(e));
}

/**
 * Calls an operation of the program. Rejects with the program's error text,
 * or with a Russian text when the program is unreachable or too slow. Every
 * failure is also written to the console.
 */
export function call<T = unknown>(
  name: OpName,
  args: unknown[] = [],
  timeoutMs: number | null | undefined = TIMEOUTS[name] === undefined ? DEFAULT_TIMEOUT_MS : TIMEOUTS[name],
): Promise<T> {
  const h = host();
  const p = new Promise<T>((resolve, reject) => {
    if (!h) {
      reject(new Error(NO_HOST_MESSAGE));
      return;
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    if (timeoutMs != null) {
      timer = setTimeout(() => reject(new Error(TIMEOUT_MESSAGE)), timeoutMs);
    }
    let pending: Promise<unknown>;
    try {
      pending = Promise.resolve(h.call(Op[name], args));
    } catch (e) {
      pending = Promise.reject(e);
    }
    pending.then(
      (v) => {
        clearTimeout(timer);
        resolve((v === undefined ? null : v) as T);
      },
      (e) => {
        clearTimeout(timer);
        reject(asError(e));
      },
    );
  });
  p.catch((e: Error) => console.error(`[page] ${name} failed: ${e.message}`));
  return p;
}

/** Subscribes to an event of the program; returns the unsubscribe function. */
export function on(name: string, cb: (data: Record<string, unknown>) => void): () => void {
  const h = host();
  if (!h) return () => {};
  try {
    const off = h.on(name, (...data: unknown[]) => {
      const first = data[0];
      cb(first && typeof first === 'object' ? (first as Record<string, unknown>) : {});
    });
    return typeof off === 'function' ? off : () => {};
  } catch (e) {
    console.error(`[page] subscribing to ${name} failed: ${asError(e).message}`);
    return () => {};
  }
}

/** The operating system's name, lower-cased ("linux"). */
export function hostOs(): string {
  return (host()?.os ?? '').toString().toLowerCase();
}

export function startDrag(): void {
  try {
    host()?.startDrag?.();
  } catch (e) {
    console.error(`[page] startDrag failed: ${asError(e).message}`);
  }
}
