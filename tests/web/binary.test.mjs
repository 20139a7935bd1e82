// Binary frames as the web client reads and writes them: kind byte, name
// length byte, UTF-8 name, payload.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildFrame, parseFrame, KIND_INPUT } from '../../web/src/binary.ts';

const bytes = (...b) => Uint8Array.from(b);
// parseFrame reads an ArrayBuffer holding exactly the frame.
const buffer = (u8) => u8.buffer.slice(u8.byteOffset, u8.byteOffset + u8.byteLength);
const utf8 = (s) => new TextEncoder().encode(s);

test('the layout is the one the daemon relays', () => {
  assert.deepEqual(buildFrame(KIND_INPUT, 'ab', bytes(1, 2)), bytes(5, 2, 0x61, 0x62, 1, 2));
  assert.deepEqual(buildFrame(1, 'é', bytes()), bytes(1, 2, 0xc3, 0xa9));
  assert.deepEqual(buildFrame(6, '', bytes(0, 255)), bytes(6, 0, 0, 255));
});

test('what is built reads back the same', () => {
  const names = ['', 'a', 's0:cam', 'ünïcödé', '📷 camera', 'x'.repeat(255), 'é'.repeat(127) + 'a'];
  const payloads = [bytes(), bytes(0), bytes(255, 0, 7), new Uint8Array(70000).map((_, i) => i % 251)];
  for (const kind of [0, 1, KIND_INPUT, 6, 255]) {
    for (const name of names) {
      for (const payload of payloads) {
        const frame = buildFrame(kind, name, payload);
        assert.ok(frame, `${kind} ${name}`);
        assert.equal(frame.length, 2 + utf8(name).length + payload.length);
        const back = parseFrame(buffer(frame));
        assert.ok(back, `${kind} ${name} ${payload.length}`);
        assert.equal(back.kind, kind);
        assert.equal(back.name, name);
        assert.deepEqual(back.payload, payload);
      }
    }
  }
});

test('a name longer than 255 bytes of UTF-8 is refused, however few its characters', () => {
  for (const [name, ok] of [
    ['x'.repeat(255), true],
    ['x'.repeat(256), false],
    ['é'.repeat(127) + 'a', true], // 255 bytes
    ['é'.repeat(128), false], // 128 characters, 256 bytes
    ['📷'.repeat(64), false], // 64 characters, 256 bytes
  ]) {
    assert.equal(buildFrame(1, name, bytes(1)) !== null, ok, `${name.length} characters`);
  }
});

test('frames that are not whole or whose name is not UTF-8 read as nothing', () => {
  const cases = [
    ['empty', bytes()],
    ['kind only', bytes(1)],
    ['name longer than the frame', bytes(1, 3, 0x61, 0x62)],
    ['name length past the end, no payload', bytes(1, 1)],
    ['a byte that is never UTF-8', bytes(1, 1, 0xff, 9)],
    ['a sequence cut short', bytes(1, 1, 0xc3, 0xa9)],
    ['an overlong form', bytes(1, 2, 0xc0, 0x80)],
    ['a surrogate', bytes(1, 3, 0xed, 0xa0, 0x80)],
  ];
  for (const [what, frame] of cases) assert.equal(parseFrame(buffer(frame)), null, what);
});

test('a frame that is only a header has an empty name and payload', () => {
  const f = parseFrame(buffer(bytes(3, 0)));
  assert.deepEqual({ kind: f.kind, name: f.name, payload: [...f.payload] }, { kind: 3, name: '', payload: [] });
  const g = parseFrame(buffer(bytes(3, 1, 0x61)));
  assert.deepEqual({ kind: g.kind, name: g.name, payload: [...g.payload] }, { kind: 3, name: 'a', payload: [] });
});
