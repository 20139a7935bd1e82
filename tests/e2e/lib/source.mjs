// A small test source: registers panels, sends updates and binary frames,
// records what viewers send, and answers requests and file transfers.
import { WebSocket, launchBrowser, startDaemon } from './env.mjs';

export class TestSource {
  constructor(base, { label = 'testsrc', cookie } = {}) {
    this.url = base.replace(/^http/, 'ws') + `/ws?source=1&label=${encodeURIComponent(label)}`;
    this.cookie = cookie;
    this.messages = [];
    this.waiters = [];
    this.files = new Map(); // download token -> { name, body }
    this.uploads = []; // { token, name, content_type, body }
    this.requestAnswers = new Map(); // request name -> result (or function of the message)
    this.binaryIn = [];
  }

  open() {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(this.url, { headers: this.cookie ? { Cookie: this.cookie } : {} });
      this.ws = ws;
      ws.on('open', resolve);
      ws.on('error', reject);
      ws.on('message', (data, isBinary) => (isBinary ? this.onBinary(data) : this.onText(String(data))));
    });
  }

  close() {
    return new Promise((resolve) => {
      if (!this.ws || this.ws.readyState === WebSocket.CLOSED) return resolve();
      this.ws.once('close', resolve);
      this.ws.close();
    });
  }

  send(msg) {
    this.ws.send(JSON.stringify(msg));
  }

  sendFrame(kind, name, payload) {
    const n = Buffer.from(name, 'utf8');
    this.ws.send(Buffer.concat([Buffer.from([kind, n.length]), n, Buffer.from(payload)]));
  }

  onText(text) {
    let m;
    try { m = JSON.parse(text); } catch { return; }
    this.messages.push(m);
    if (m.type === 'request' && this.requestAnswers.has(m.name)) {
      const a = this.requestAnswers.get(m.name);
      this.send({ type: 'response', reqId: m.reqId, result: typeof a === 'function' ? a(m) : a });
    } else if (m.type === 'file_pull') {
      const f = this.files.get(m.token);
      if (!f) this.send({ type: 'file_meta', reqId: m.reqId, ok: false });
      else {
        this.sendFrame(6, m.reqId, f.body);
        this.send({ type: 'file_meta', reqId: m.reqId, ok: true, filename: f.name });
      }
    } else if (m.type === 'file_push') {
      this.pendingPush = m;
    }
    this.wake();
  }

  onBinary(data) {
    const b = Buffer.from(data);
    const len = b[1];
    const frame = { kind: b[0], name: b.subarray(2, 2 + len).toString('utf8'), payload: b.subarray(2 + len) };
    this.binaryIn.push(frame);
    if (frame.kind === 6 && this.pendingPush && this.pendingPush.reqId === frame.name) {
      const m = this.pendingPush;
      this.uploads.push({ token: m.token, name: m.name, content_type: m.content_type, body: frame.payload });
      this.send({ type: 'file_ack', reqId: m.reqId, ok: true, name: m.name, size: frame.payload.length });
    }
    this.wake();
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  /** Waits for a received message that matches pred. */
  async waitFor(pred, what = 'a message', timeout = 10000) {
    const end = Date.now() + timeout;
    for (;;) {
      const hit = this.messages.find(pred);
      if (hit) return hit;
      const left = end - Date.now();
      if (left <= 0) throw new Error(`source timed out waiting for ${what}`);
      await new Promise((r) => {
        const t = setTimeout(r, Math.min(left, 200));
        this.waiters.push(() => { clearTimeout(t); r(); });
      });
    }
  }

  /** Registers a panel from a template document entry with data merged over its defaults. */
  register(id, template, { x = 0, y = 0, data = {}, extra = {} } = {}) {
    const props = { ...template.props, data: JSON.stringify({ ...template.data, ...data }) };
    this.send({ type: 'register', id, component: template.component, props, x, y, ...extra });
  }
}

/** What most browser tests start from: a daemon, a browser, the daemon's templates and a connected source. */
export async function startWithSource(label) {
  const daemon = await startDaemon();
  const browser = await launchBrowser();
  const templates = (await (await fetch(daemon.base + '/__templates__')).json()).templates;
  const src = new TestSource(daemon.base, { label });
  await src.open();
  return { daemon, browser, templates, src };
}
