// Binary frames: kind byte, name length byte, UTF-8 name, payload.

export const KIND_INPUT = 5;

export interface Frame {
  kind: number;
  name: string;
  payload: Uint8Array;
}

const decoder = new TextDecoder('utf-8', { fatal: true });
const encoder = new TextEncoder();

export function parseFrame(buf: ArrayBuffer): Frame | null {
  const bytes = new Uint8Array(buf);
  if (bytes.length < 2) return null;
  const len = bytes[1];
  if (2 + len > bytes.length) return null;
  try {
    const name = decoder.decode(bytes.subarray(2, 2 + len));
    return { kind: bytes[0], name, payload: bytes.subarray(2 + len) };
  } catch {
    return null;
  }
}

export function buildFrame(kind: number, name: string, payload: Uint8Array): Uint8Array | null {
  const n = encoder.encode(name);
  if (n.length > 255) return null;
  const out = new Uint8Array(2 + n.length + payload.length);
  out[0] = kind;
  out[1] = n.length;
  out.set(n, 2);
  out.set(payload, 2 + n.length);
  return out;
}
