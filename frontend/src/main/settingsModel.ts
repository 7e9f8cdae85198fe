// The settings screen's working copy: the helpers that edit it and the
// difference that a save sends.
import type { RecorderDeviceConfig, RecorderSettings } from '../bridge/types';

export const clone = <T,>(v: T): T => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

/** Keys that the page never sends back: the program keeps its own values. */
const NEVER_SENT = ['auth_key', 'auth_key_set', 'satellite_data', 'problems'];

/**
 * What the user changed between the saved and the working copy: objects are
 * compared key by key, other lists are sent whole when they differ. Device
 * entries go by id: a changed entry with its id and the keys that changed, a
 * new one whole, a deleted one as {device_id, removed: true}; the program
 * keeps every entry and key the page does not send. Undefined when nothing
 * changed.
 */
export function settingsDiff(saved: unknown, work: unknown): Record<string, unknown> | undefined {
  const d = diff(saved, work);
  if (!isObject(d)) return undefined;
  for (const k of NEVER_SENT) delete d[k];
  if (isObject(d.channels)) {
    const devices = devicesDiff(channelsOf(saved)?.devices, channelsOf(work)?.devices);
    if (devices) d.channels.devices = devices;
    else delete d.channels.devices;
    if (!Object.keys(d.channels).length) delete d.channels;
  }
  return Object.keys(d).length ? d : undefined;
}

const channelsOf = (s: unknown): Record<string, unknown> | undefined =>
  isObject(s) && isObject(s.channels) ? s.channels : undefined;

function devicesDiff(saved: unknown, work: unknown): unknown[] | undefined {
  const byId = (l: unknown) =>
    new Map(
      (Array.isArray(l) ? l : [])
        .filter((e): e is Record<string, unknown> => isObject(e) && typeof e.device_id === 'string')
        .map((e) => [e.device_id as string, e]),
    );
  const before = byId(saved);
  const after = byId(work);
  const out: unknown[] = [];
  for (const [id, entry] of after) {
    const old = before.get(id);
    if (!old) {
      out.push(clone(entry));
      continue;
    }
    const changed = diff(old, entry);
    if (isObject(changed)) out.push({ ...changed, device_id: id });
  }
  for (const id of before.keys()) if (!after.has(id)) out.push({ device_id: id, removed: true });
  return out.length ? out : undefined;
}

/**
 * Takes into a copy the program's entries of devices that the copy does not
 * list yet (devices the program listed after the copy was read), so that a
 * switch shows what the program stored for them. True when any was added.
 */
export function adoptDevices(w: RecorderSettings, program: RecorderSettings | null): boolean {
  const theirs = program?.channels?.devices;
  if (!Array.isArray(theirs)) return false;
  let added = false;
  for (const e of theirs) {
    if (!e || typeof e.device_id !== 'string' || findDevice(w, e.device_id)) continue;
    deviceList(w).push(clone(e));
    added = true;
  }
  return added;
}

function diff(a: unknown, b: unknown): unknown {
  if (isObject(a) && isObject(b)) {
    const out: Record<string, unknown> = {};
    for (const k of Object.keys(b)) {
      const d = diff(a[k], b[k]);
      if (d !== undefined) out[k] = d;
    }
    return Object.keys(out).length ? out : undefined;
  }
  return JSON.stringify(a) === JSON.stringify(b) ? undefined : clone(b);
}

export function sameSettings(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

export function deviceList(w: RecorderSettings): RecorderDeviceConfig[] {
  const ch = (w.channels ??= {});
  if (!Array.isArray(ch.devices)) ch.devices = [];
  return ch.devices;
}

export function findDevice(w: RecorderSettings | null, id: string): RecorderDeviceConfig | undefined {
  const list = w?.channels?.devices;
  return Array.isArray(list) ? list.find((d) => d.device_id === id) : undefined;
}

/** A device's switch: its entry's flag, on when the settings do not list it. */
export function deviceEnabled(w: RecorderSettings | null, id: string): boolean {
  const e = findDevice(w, id);
  return e ? e.enabled === true : true;
}

export function setDeviceEnabled(w: RecorderSettings, id: string, enabled: boolean): void {
  const e = findDevice(w, id);
  if (e) {
    e.enabled = enabled;
    return;
  }
  deviceList(w).push({
    enabled,
    device_id: id,
    channels_mode: 'mono',
    gain: 1,
    activation_threshold: 0,
    activation_enabled: false,
  });
}

export function removeDevice(w: RecorderSettings, id: string): void {
  const list = w.channels?.devices;
  if (Array.isArray(list)) w.channels!.devices = list.filter((d) => d.device_id !== id);
}

export interface DeviceTuning {
  channels_mode: string;
  gain: number;
  activation_threshold: number;
  activation_enabled: boolean;
}

export function deviceTuning(w: RecorderSettings | null, id: string): DeviceTuning {
  const e = findDevice(w, id);
  return {
    channels_mode: e?.channels_mode === 'stereo' ? 'stereo' : 'mono',
    gain: typeof e?.gain === 'number' ? e.gain : 1,
    activation_threshold: typeof e?.activation_threshold === 'number' ? e.activation_threshold : 0,
    activation_enabled: e?.activation_enabled === true,
  };
}

/**
 * Stores a device's tuning. An existing entry keeps its other keys (its
 * name, kind and level mark); a device without one gets a new entry.
 */
export function setDeviceTuning(w: RecorderSettings, id: string, t: DeviceTuning): void {
  const e = findDevice(w, id);
  if (e) {
    Object.assign(e, t);
    return;
  }
  deviceList(w).push({ device_id: id, enabled: true, ...t });
}

/** A number typed by the user; anything unreadable counts as 0. */
export function readNumber(text: string): number {
  const v = parseFloat(text.replace(',', '.'));
  return Number.isFinite(v) ? v : 0;
}

export function channelWord(n: number): string {
  if (n === 1) return 'канал';
  if (n >= 2 && n <= 4) return 'канала';
  return 'каналов';
}
