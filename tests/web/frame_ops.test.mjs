// What a panel's frame posts is code a source sent: the page acts only on
// what checkFrameOp gives back. Each operation comes back in the shape its
// type declares, with nothing the frame added; anything else is dropped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { checkFrameOp } from '../../web/src/panels/frameProtocol.ts';

const pointer = { op: 'pointer', phase: 'down', id: 1, x: 10, y: 20, sx: 110, sy: 220 };
const wheel = { op: 'wheel', dx: 0, dy: 120, mode: 0, x: 5, y: 6 };
const http = { op: 'http', callId: 4, args: { path: '/__upload__/f', method: 'post', body: 'x' } };

test('malformed operations are dropped', () => {
  const cases = [
    ['not an object', 'send'],
    ['null', null],
    ['an array', [{ op: 'send', payload: 1 }]],
    ['no op', { payload: 1 }],
    ['an op that is not a string', { op: ['send'], payload: 1 }],
    ['an op nobody knows', { op: 'eval', payload: 'x' }],
    ['an op inherited from Object', { op: 'toString' }],
    ['an op named after the prototype', { op: '__proto__' }],
    ['bytes as an array', { op: 'bytes', bytes: [1, 2, 3] }],
    ['bytes as an ArrayBuffer', { op: 'bytes', bytes: new ArrayBuffer(3) }],
    ['a request without a call id', { op: 'request', args: ['ping', {}] }],
    ['a request whose name is not a string', { op: 'request', callId: 1, args: [5, {}] }],
    ['a request whose arguments are not a list', { op: 'request', callId: 1, args: 'ping' }],
    ['a screenshot without a call id', { op: 'screenshot' }],
    ['a chat that is not text', { op: 'chat', text: ['hi'] }],
    ['a name that is not text', { op: 'setName', name: 7 }],
    ['a view that is not an object', { op: 'setView', view: 'far away' }],
    ['a view that is a list', { op: 'setView', view: [1, 2] }],
    ['a snapshot answer without a call id', { op: 'snapshot', result: 'data:' }],
    ['an http call without a call id', { ...http, callId: undefined }],
    ['an http call without arguments', { op: 'http', callId: 4 }],
    ['an http call without a path', { ...http, args: { method: 'GET' } }],
    ['an http call whose method is not text', { ...http, args: { path: '/__download__/f', method: 1 } }],
    ['an http body that is a number', { ...http, args: { ...http.args, body: 5 } }],
    ['an http body that is a plain object', { ...http, args: { ...http.args, body: { a: 1 } } }],
    ['a download without a path', { op: 'download', filename: 'f' }],
    ['a pointer phase nobody knows', { ...pointer, phase: 'press' }],
    ['a pointer id that is not an integer', { ...pointer, id: 1.5 }],
    ['a pointer id that is text', { ...pointer, id: '1' }],
    ['a pointer at NaN', { ...pointer, x: NaN }],
    ['a pointer at infinity on the screen', { ...pointer, sy: Infinity }],
    ['a pointer far beyond any screen', { ...pointer, sx: 1e7 }],
    ['a pointer without a screen position', { ...pointer, sx: undefined }],
    ['a wheel of NaN', { ...wheel, dy: NaN }],
    ['a wheel far beyond any scroll', { ...wheel, dx: -1e9 }],
    ['a wheel mode nobody knows', { ...wheel, mode: 3 }],
    ['a wheel mode as text', { ...wheel, mode: '0' }],
    ['a wheel without a position', { ...wheel, x: undefined }],
    ['an asset without a call id', { op: 'asset', args: 'react' }],
    ['an asset whose name is not text', { op: 'asset', callId: 2, args: ['react'] }],
    ['a height that is text', { op: 'height', h: '10' }],
    ['a height of infinity', { op: 'height', h: Infinity }],
  ];
  for (const [what, m] of cases) assert.equal(checkFrameOp(m), null, what);
});

test('well-formed operations come back as their type says, without what the frame added', () => {
  const bytes = new Uint8Array([1, 2, 3]);
  const body = new Uint8Array([9]);
  const token = { kvPanel: 'kv1abc', extra: 'dropped' };
  const cases = [
    ['send carries any payload', { op: 'send', payload: { a: [1] } }, { op: 'send', payload: { a: [1] } }],
    ['bytes', { op: 'bytes', bytes }, { op: 'bytes', bytes }],
    ['a request without a payload', { op: 'request', callId: 1, args: ['ping'] }, { op: 'request', callId: 1, args: ['ping', undefined] }],
    ['a request, arguments past the payload dropped', { op: 'request', callId: 2, args: ['ping', { n: 1 }, 'more'] },
      { op: 'request', callId: 2, args: ['ping', { n: 1 }] }],
    ['a screenshot', { op: 'screenshot', callId: 3, args: 'ignored' }, { op: 'screenshot', callId: 3, args: undefined }],
    ['a chat', { op: 'chat', text: 'hi' }, { op: 'chat', text: 'hi' }],
    ['a name', { op: 'setName', name: 'Ada' }, { op: 'setName', name: 'Ada' }],
    ['subscribing to the chat', { op: 'chatSubscribe' }, { op: 'chatSubscribe' }],
    ['unsubscribing from the chat', { op: 'chatUnsubscribe' }, { op: 'chatUnsubscribe' }],
    ['frames', { op: 'frames' }, { op: 'frames' }],
    ['the viewport', { op: 'viewport' }, { op: 'viewport' }],
    ['a view, fields that are not numbers left out', { op: 'setView', view: { x: 1, y: '2', zoom: 3, w: 4 } },
      { op: 'setView', view: { x: 1, zoom: 3 } }],
    ['an empty view', { op: 'setView', view: {} }, { op: 'setView', view: {} }],
    ['a snapshot answer', { op: 'snapshot', callId: 5, result: 'data:image/png;base64,' },
      { op: 'snapshot', callId: 5, result: 'data:image/png;base64,' }],
    ['no picture is an answer', { op: 'snapshot', callId: 6, result: 42 }, { op: 'snapshot', callId: 6, result: null }],
    ['an http call: the method in capitals, no content type', http,
      { op: 'http', callId: 4, args: { path: '/__upload__/f', method: 'POST', contentType: null, body: 'x' } }],
    ['an http call without a body, with a content type', { op: 'http', callId: 7, args: { path: '/__download__/f', method: 'GET', contentType: 'text/plain' } },
      { op: 'http', callId: 7, args: { path: '/__download__/f', method: 'GET', contentType: 'text/plain', body: null } }],
    ['an http body of bytes', { ...http, args: { ...http.args, body, contentType: 5 } },
      { op: 'http', callId: 4, args: { path: '/__upload__/f', method: 'POST', contentType: null, body } }],
    ['a download without a file name', { op: 'download', path: '/__download__/f' }, { op: 'download', path: '/__download__/f', filename: '' }],
    ['a pointer: only true counts as true', { ...pointer, touch: 'yes', primary: true, stray: 1 },
      { op: 'pointer', phase: 'down', id: 1, touch: false, primary: true, stray: false, x: 10, y: 20, sx: 110, sy: 220 }],
    ['a pointer lifting', { ...pointer, phase: 'up', touch: true }, { ...pointer, phase: 'up', touch: true, primary: false, stray: false }],
    ['a wheel with Ctrl', { ...wheel, mode: 2, ctrl: true }, { ...wheel, mode: 2, ctrl: true }],
    ['a wheel: only true counts as Ctrl', { ...wheel, ctrl: 1 }, { ...wheel, ctrl: false }],
    ['an error names its panel', { op: 'error', message: 'boom', panel: 'kv2' }, { op: 'error', message: 'boom', panel: 'kv2' }],
    ['an error of anything, a panel that is not text left out', { op: 'error', message: { a: 1 }, panel: 3 },
      { op: 'error', message: '[object Object]', panel: undefined }],
    ['an asset', { op: 'asset', callId: 8, args: 'react' }, { op: 'asset', callId: 8, args: 'react' }],
    ['ready', { op: 'ready' }, { op: 'ready' }],
    ['failed, the message as text', { op: 'failed', message: 404 }, { op: 'failed', message: '404' }],
    ['rendered', { op: 'rendered' }, { op: 'rendered' }],
    ['a height', { op: 'height', h: 120.5 }, { op: 'height', h: 120.5 }],
    ['hover: only true counts as on', { op: 'hover', on: 'true' }, { op: 'hover', on: false }],
  ];
  for (const [what, m, want] of cases) assert.deepStrictEqual(checkFrameOp({ ...m, ...token }), want, what);
});
