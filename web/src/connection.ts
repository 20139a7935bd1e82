// The WebSocket to the daemon: identity kept per tab, heartbeat, reconnection
// with back-off, and a reload when the daemon restarted with a new run.
import { isObject, type Identity, type JsonObject } from './protocol';

export type ConnState = 'connecting' | 'open' | 'offline';

const IDENTITY_KEY = 'korvel.identity';
const RUN_KEY = 'korvel.runId';
const HEARTBEAT_MS = 10_000;
/** How the daemon closes the connections of a login session that has ended. */
const LOGGED_OUT_CODE = 1008;
const LOGGED_OUT_REASON = 'logged out';

export function loadIdentity(): Partial<Identity> {
  try {
    const v = JSON.parse(sessionStorage.getItem(IDENTITY_KEY) || '{}');
    return v && typeof v === 'object' ? v : {};
  } catch {
    return {};
  }
}

export function saveIdentity(id: Partial<Identity>) {
  try {
    sessionStorage.setItem(IDENTITY_KEY, JSON.stringify(id));
  } catch {
    /* storage may be off; the daemon then names us anew */
  }
}

export function socketUrl(): string {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const q = new URLSearchParams();
  const id = loadIdentity();
  if (id.id) q.set('vid', id.id);
  if (id.name) q.set('vname', id.name);
  if (id.color) q.set('vcolor', id.color);
  const sources = new URLSearchParams(location.search).get('sources');
  if (sources) q.set('sources', sources);
  const qs = q.toString();
  return `${proto}//${location.host}/ws${qs ? '?' + qs : ''}`;
}

export interface ConnectionHandlers {
  onMessage(msg: JsonObject): void;
  onBinary(buf: ArrayBuffer): void;
  onState(s: ConnState): void;
}

export class Connection {
  private ws: WebSocket | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private delay = 500;
  private stopped = false;
  private failures = 0;
  state: ConnState = 'connecting';

  constructor(private h: ConnectionHandlers) {}

  start() {
    this.stopped = false;
    this.open();
  }

  stop() {
    this.stopped = true;
    if (this.retry) clearTimeout(this.retry);
    this.ws?.close();
  }

  send(msg: object): boolean {
    if (this.ws?.readyState !== WebSocket.OPEN) return false;
    this.ws.send(JSON.stringify(msg));
    return true;
  }

  sendBinary(bytes: Uint8Array): boolean {
    if (this.ws?.readyState !== WebSocket.OPEN) return false;
    this.ws.send(bytes as Uint8Array<ArrayBuffer>);
    return true;
  }

  /** Called by the app with every welcome: a new run id means the daemon restarted. */
  checkRun(runId: string): boolean {
    let old: string | null = null;
    try {
      old = sessionStorage.getItem(RUN_KEY);
      sessionStorage.setItem(RUN_KEY, runId);
    } catch {
      /* no storage: never reload */
    }
    if (old && old !== runId) {
      location.reload();
      return false;
    }
    return true;
  }

  private async checkHealth() {
    try {
      const res = await fetch('/__health__', { cache: 'no-store' });
      const h = await res.json();
      const known = sessionStorage.getItem(RUN_KEY);
      if (known && typeof h.run_id === 'string' && h.run_id !== known) {
        location.reload();
        return;
      }
      // Same run, but our login is no longer accepted: show the login page.
      const page = await fetch('/', { method: 'HEAD', cache: 'no-store' });
      if (page.status === 401) location.reload();
    } catch {
      /* still down: keep trying */
    }
  }

  private setState(s: ConnState) {
    this.state = s;
    this.h.onState(s);
  }

  private open() {
    this.setState('connecting');
    let ws: WebSocket;
    try {
      ws = new WebSocket(socketUrl());
    } catch {
      this.schedule();
      return;
    }
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => {
      this.delay = 500;
      this.failures = 0;
      this.setState('open');
      this.timer = setInterval(() => this.send({ type: 'heartbeat' }), HEARTBEAT_MS);
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data === 'string') {
        let msg: unknown;
        try {
          msg = JSON.parse(ev.data);
        } catch {
          return;
        }
        if (isObject(msg)) this.h.onMessage(msg);
      } else if (ev.data instanceof ArrayBuffer) {
        this.h.onBinary(ev.data);
      }
    };
    ws.onclose = (ev) => {
      if (this.timer) clearInterval(this.timer);
      this.timer = null;
      if (this.ws === ws) this.ws = null;
      this.setState('offline');
      if (ev.code === LOGGED_OUT_CODE && ev.reason === LOGGED_OUT_REASON) {
        // Logged out, here or in another tab: no reconnecting, the page
        // (now without a login) is the login page.
        this.stopped = true;
        location.reload();
        return;
      }
      if (!this.stopped) this.schedule();
    };
  }

  private schedule() {
    this.failures++;
    // A restarted daemon has forgotten our login, so the socket alone may never
    // come back: its health reply tells whether the run changed.
    if (this.failures >= 2) void this.checkHealth();
    const wait = this.delay * (0.75 + Math.random() * 0.5);
    this.delay = Math.min(this.delay * 2, 10_000);
    this.retry = setTimeout(() => this.open(), wait);
  }
}
