// The one connection of this page, and the requests waiting for answers.
import { Connection } from './connection';
import { buildFrame, KIND_INPUT } from './binary';
import type { Json, JsonObject } from './protocol';

type Handlers = ConstructorParameters<typeof Connection>[0];

let conn: Connection | null = null;

export function startConnection(h: Handlers) {
  conn = new Connection(h);
  conn.start();
  return conn;
}

export function send(msg: object): boolean {
  return conn ? conn.send(msg) : false;
}

export function checkRun(runId: string) {
  return conn ? conn.checkRun(runId) : true;
}

export function sendInputBytes(id: string, bytes: Uint8Array): boolean {
  const f = buildFrame(KIND_INPUT, id, bytes);
  return !!(f && conn && conn.sendBinary(f));
}

const REQUEST_TIMEOUT_MS = 30_000;
let reqSerial = 0;
const pending = new Map<string, { resolve(v: Json): void; reject(e: Error): void; timer: ReturnType<typeof setTimeout> }>();

/** Sends a panel request and resolves with the owner's "result". */
export function request(id: string, name: string, payload: Json): Promise<Json> {
  const reqId = `r${Date.now().toString(36)}${(++reqSerial).toString(36)}${Math.random().toString(36).slice(2, 6)}`;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      pending.delete(reqId);
      reject(new Error('no answer from the panel owner'));
    }, REQUEST_TIMEOUT_MS);
    pending.set(reqId, { resolve, reject, timer });
    if (!send({ type: 'request', id, reqId, name, payload })) {
      clearTimeout(timer);
      pending.delete(reqId);
      reject(new Error('not connected'));
    }
  });
}

export function resolveResponse(m: JsonObject) {
  if (typeof m.reqId !== 'string') return;
  const p = pending.get(m.reqId);
  if (!p) return;
  pending.delete(m.reqId);
  clearTimeout(p.timer);
  if (m.error !== undefined && m.error !== null) p.reject(new Error(typeof m.error === 'string' ? m.error : JSON.stringify(m.error)));
  else p.resolve(m.result === undefined ? null : m.result);
}
