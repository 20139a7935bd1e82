// Where a canvas merged through the dialog lands: the key a typed address
// stands for, the bounds of ours and theirs, and the offset sent once the
// newcomer's content has settled.
import { test, before, after, beforeEach, mock } from 'node:test';
import assert from 'node:assert/strict';

// The page's connection, with a socket that only records what is sent.
const sent = [];
class RecordingSocket {
  static OPEN = 1;
  readyState = 1;
  send(text) { sent.push(JSON.parse(text)); }
  close() {}
}
globalThis.WebSocket = RecordingSocket;
globalThis.location = { protocol: 'http:', host: '127.0.0.1:1', search: '' };

const { peerKey, contentBounds, expectMerge, placeNewSources } = await import('../../web/src/ui/placement.ts');
const { store } = await import('../../web/src/canvas/store.ts');
const { parseDiff, parsePanel } = await import('../../web/src/wire.ts');
const { setApp } = await import('../../web/src/session.ts');
const { startConnection } = await import('../../web/src/net.ts');

let conn;
before(() => {
  conn = startConnection({ onMessage() {}, onBinary() {}, onState() {} });
});
after(() => conn.stop());

test('an address as a person types it stands for the host and port the daemon lists', () => {
  const cases = [
    ['', null],
    ['   ', null],
    ['192.168.1.5:8080', '192.168.1.5:8080'],
    ['  192.168.1.5:8080  ', '192.168.1.5:8080'],
    ['8080', 'localhost:8080'],
    [':8080', 'localhost:8080'],
    ['ws://10.0.0.5:9000/ws', '10.0.0.5:9000'],
    ['wss://canvas.example/sub/ws', 'canvas.example'],
    ['http://10.0.0.5:9000', '10.0.0.5:9000'],
    ['https://10.0.0.5:9000///', '10.0.0.5:9000'],
    ['[::1]:8080', '[::1]:8080'],
    ['ftp://10.0.0.5:9000', null],
    ['file:///etc/passwd', null],
  ];
  for (const [typed, key] of cases) assert.equal(peerKey(typed), key, JSON.stringify(typed));
});

const rect = (x, y, w, h) => ({ kind: 'rect', x, y, props: { w, h } });
const panel = (id, x, y, w, h) => store.register(parsePanel({ id, x, y, w, h, component: 'React', props: {} }));

beforeEach(() => {
  store.clearAll();
  sent.length = 0;
  setApp({ sources: [] });
});

test('content bounds split the canvas into the source\'s and the rest', () => {
  assert.deepEqual(contentBounds('s1'), { theirs: null, ours: null });
  store.applyDiff(parseDiff({ added: { a: rect(-10, 0, 100, 50), 's1:t': rect(500, 500, 10, 10), 's10:x': rect(0, 300, 20, 20) }, updated: {}, removed: {} }));
  panel('s0:p', 200, -40, 240, 160);
  panel('s1:q', 520, 480, 100, 100);
  // 's10:' is another source than 's1:'.
  assert.deepEqual(contentBounds('s1'), {
    theirs: { x: 500, y: 480, w: 120, h: 100 },
    ours: { x: -10, y: -40, w: 450, h: 360 },
  });
  assert.deepEqual(contentBounds('s9'), { theirs: null, ours: { x: -10, y: -40, w: 630, h: 620 } });
});

// Asks for a merge of `typed`, lets the daemon list the newcomer `listed`
// (its content arriving as `content` does), and returns what the page sent
// once every wait is over.
function merge({ typed, listed, known = [], content = () => {}, before = 0 }) {
  mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  try {
    setApp({ sources: known });
    expectMerge(typed);
    mock.timers.tick(before);
    const sources = [...known, listed];
    setApp({ sources });
    content();
    placeNewSources(sources);
    for (let i = 0; i < 60; i++) mock.timers.tick(100);
    return sent.filter((m) => m.type === 'merge_offset');
  } finally {
    mock.timers.reset();
  }
}

const source = (label, sid, offset = [0, 0]) => ({ label, sid, status: 'live', offset, uri: label });
const ours = () => panel('s0:mine', 100, 50, 300, 200);

test('a merged canvas lands a gap to the right of ours, tops aligned', () => {
  ours();
  const got = merge({
    typed: 'ws://10.0.0.1:1/ws',
    listed: source('10.0.0.1:1', 's1'),
    content: () => {
      panel('s1:a', 0, 0, 240, 160);
      panel('s1:b', -50, 20, 100, 100);
    },
  });
  // Ours ends at x 400; theirs starts at -50: 400 + 120 + 50. Tops: 50 - 0.
  assert.deepEqual(got, [{ type: 'merge_offset', sid: 's1', x: 570, y: 50 }]);
});

test('a newcomer with nothing on it is placed as if it started at its origin', () => {
  ours();
  const got = merge({ typed: '10.0.0.2:1', listed: source('10.0.0.2:1', 's2') });
  assert.deepEqual(got, [{ type: 'merge_offset', sid: 's2', x: 520, y: 50 }]);
});

test('nothing is moved that the person did not ask for, or that is placed already', () => {
  const cases = [
    ['another canvas turned up', { typed: '10.0.0.3:1', listed: source('10.0.0.4:1', 's3') }],
    ['the canvas was there before the merge was asked for', {
      typed: '10.0.0.5:1', known: [source('10.0.0.5:1', 's4')], listed: source('10.0.0.5:1', 's4') }],
    ['someone gave it an offset already', { typed: '10.0.0.6:1', listed: source('10.0.0.6:1', 's5', [30, 0]) }],
    ['a merge asked for long ago and never answered', {
      typed: '10.0.0.7:1', listed: source('10.0.0.7:1', 's6'), before: 6 * 60_000 }],
    ['an address that names no canvas', { typed: 'ftp://10.0.0.8:1', listed: source('10.0.0.8:1', 's7') }],
  ];
  for (const [what, c] of cases) {
    store.clearAll();
    sent.length = 0;
    ours();
    assert.deepEqual(merge({ ...c, content: () => panel(`${c.listed.sid}:p`, 0, 0, 10, 10) }), [], what);
  }
});

test('with nothing of ours on the canvas, the newcomer stays where it is', () => {
  const got = merge({ typed: '10.0.0.9:1', listed: source('10.0.0.9:1', 's8'), content: () => panel('s8:p', 0, 0, 10, 10) });
  assert.deepEqual(got, []);
});
