// 32-bit FNV-1a over the UTF-8 bytes of a text.
export function fnv1a32(text) {
  let h = 0x811c9dc5;
  for (const b of new TextEncoder().encode(text)) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

export const OPERATION_PREFIX = 'qv-desk/backend/app.App.';

export function operationId(name) {
  return fnv1a32(OPERATION_PREFIX + name);
}
