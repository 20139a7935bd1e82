// The script placed into every panel frame: it defines each panel's `canvas`
// there and talks to the page through postMessage. A Custom panel's frame
// holds one panel; a source's React panels share one frame, each panel with
// a token of its own and the frame with one for what is the frame's (its
// runtime, links, pointers handed to the page, errors). The frame has an
// opaque origin and no cookie, so the file relay's requests (uploads, and
// downloads started by a link) are handed to the page, which makes them.
export interface BridgeOptions {
  token: string;
  /** The panel's id, as `canvas.id`. */
  id: string;
  data: unknown;
  forwardWheel: boolean;
  /** The page's origin and address: relative links in the frame resolve against them. */
  origin: string;
  base: string;
  /** A frame shared by a source's panels, which covers only their bodies. */
  shared?: boolean;
}

/** The bridge of a frame that holds one panel: `canvas` and `__kvHost` are that panel's. */
export function bridgeScript(o: BridgeOptions) {
  return bridgeTag(o, 'window.canvas', `
  window.canvas = own.canvas;
  window.__kvHost = own.host;`);
}

/**
 * The bridge of a frame shared by several panels: `__kvHost` is the frame's,
 * and `__kvMake(cfg)` gives each panel its own `{ canvas, host }`.
 */
export function sharedBridgeScript(o: Omit<BridgeOptions, 'id' | 'data'>) {
  return bridgeTag({ ...o, id: '', data: {}, shared: true }, 'window.__kvHost', `
  window.__kvHost = own.host;
  window.__kvMake = function (c) { return make({ token: String(c.token), id: String(c.id), data: c.data, origin: cfg.origin, base: cfg.base }); };`);
}

/** The script that sets a frame's bridge up once (unless `guard` holds), `exports` putting its parts on the window. */
function bridgeTag(cfg: BridgeOptions, guard: string, exports: string) {
  return `<script>(function () {
  if (${guard}) return;
  var cfg = ${JSON.stringify(cfg).replace(/</g, '\\u003c')};
${BRIDGE}
  var own = make(cfg);${exports}
  frameWide(own);
})();</` + `script>`;
}

// The bridge's body: make(cfg) builds one panel's side (its canvas and host,
// reached by messages that carry its token); frameWide(own) hooks what
// belongs to the whole frame to the frame's own token.
const BRIDGE = `
  var byToken = {}, MAX_HELD = 10000;
  window.addEventListener('message', function (e) {
    var m = e.data;
    if (e.source !== parent || !m || typeof m.kvHost !== 'string' || !Object.prototype.hasOwnProperty.call(byToken, m.kvHost)) return;
    byToken[m.kvHost](m);
  });
  function make(cfg) {
    var frames = [], pushes = [], chats = [], calls = {}, serial = 0, snap = null;
    var view = { x: 0, y: 0, w: 0, h: 0, zoom: 1 }, history = [], propsFns = [], lastProps = null, viewWanted = false;
    var controlFns = [], controlQueue = [];
    // Pushes wait until the panel listens (or has rendered without listening):
    // what comes between its first props and its listener is not lost.
    var held = [], releasing = false;
    function release() {
      if (!held || releasing) return;
      releasing = true;
      // Later, as a push would come: the panel has drawn its first props by then.
      setTimeout(function () {
        var list = held;
        held = null;
        list.forEach(function (m) { each(pushes, m.value, m.pushKind); });
      }, 0);
    }
    function post(m) { m.kvPanel = cfg.token; parent.postMessage(m, '*'); }
    function call(op, args) {
      return new Promise(function (resolve, reject) {
        var id = ++serial;
        calls[id] = { resolve: resolve, reject: reject };
        post({ op: op, callId: id, args: args });
      });
    }
    function each(list, a, b) { list.slice().forEach(function (f) { try { f(a, b); } catch (e) { report(e); } }); }
    function report(e) { post({ op: 'error', message: String((e && (e.stack || e.message)) || e) }); }
    function off(list, fn) { return function () { var i = list.indexOf(fn); if (i >= 0) list.splice(i, 1); }; }
    var host;
    byToken[cfg.token] = function (m) {
      if (m.kind === 'frame') each(frames, m.bytes, m.frameKind);
      else if (m.kind === 'push') {
        if (m.pushKind === 'data') canvas.data = m.data;
        if (held) { if (held.length < MAX_HELD) held.push(m); } else each(pushes, m.value, m.pushKind);
      }
      else if (m.kind === 'view') view = m.view;
      else if (m.kind === 'props') { lastProps = m; canvas.data = m.data; each(propsFns, m); }
      else if (m.kind === 'chat') { history = m.messages; each(chats, history); }
      else if (m.kind === 'reply') {
        var c = calls[m.callId]; delete calls[m.callId];
        if (c) { if (m.error) c.reject(new Error(m.error)); else c.resolve(m.result); }
      } else if (m.kind === 'snapshot') {
        Promise.resolve().then(function () { return snap ? snap() : host.snapshot ? host.snapshot() : null; })
          .then(function (v) { post({ op: 'snapshot', callId: m.callId, result: v }); },
                function () { post({ op: 'snapshot', callId: m.callId, result: null }); });
      } else if (m.kind === 'control') {
        if (controlFns.length) each(controlFns, m.control); else controlQueue.push(m.control);
      }
    };
    var chat = function (text) { post({ op: 'chat', text: String(text) }); return true; };
    chat.history = function () { return history; };
    chat.subscribe = function (fn) { chats.push(fn); post({ op: 'chatSubscribe' }); return off(chats, fn); };
    chat.setName = function (name) { post({ op: 'setName', name: String(name) }); return true; };
    var canvas = {
      id: cfg.id,
      data: cfg.data,
      send: function (p) {
        if (p instanceof ArrayBuffer || ArrayBuffer.isView(p)) {
          var b = p instanceof ArrayBuffer ? new Uint8Array(p) : new Uint8Array(p.buffer, p.byteOffset, p.byteLength);
          post({ op: 'bytes', bytes: b.slice() });
        } else post({ op: 'send', payload: p === undefined ? null : p });
        return true;
      },
      request: function (name, payload) { return call('request', [String(name), payload === undefined ? {} : payload]); },
      chat: chat,
      onFrame: function (fn) { frames.push(fn); post({ op: 'frames' }); return off(frames, fn); },
      onPush: function (fn) { pushes.push(fn); release(); return off(pushes, fn); },
      paintFrame: function (target, bytes, mime) {
        return createImageBitmap(new Blob([bytes], { type: mime || 'image/jpeg' })).then(function (bmp) {
          if (target.width !== bmp.width || target.height !== bmp.height) { target.width = bmp.width; target.height = bmp.height; }
          target.getContext('2d').drawImage(bmp, 0, 0);
          bmp.close();
        });
      },
      screenshot: function () { return call('screenshot'); },
      onSnapshot: function (fn) { snap = fn; return function () { if (snap === fn) snap = null; }; },
      set_view: function (v) { post({ op: 'setView', view: v }); },
      // The page sends the view once the frame loads, and follows the camera
      // only for a frame that has asked for it.
      viewport: function () { if (!viewWanted) { viewWanted = true; post({ op: 'viewport' }); } return view; }
    };
    // What a frame's own runtime hooks into: updated props, a fallback
    // snapshot, and (for the frame's own token) the page's placing of panels.
    host = {
      onProps: function (fn) { propsFns.push(fn); if (lastProps) fn(lastProps); return off(propsFns, fn); },
      onControl: function (fn) { controlFns.push(fn); controlQueue.splice(0).forEach(function (c) { each([fn], c); }); return off(controlFns, fn); },
      post: post,
      call: call,
      asset: function (name) { return call('asset', name); },
      report: report,
      release: release,
      snapshot: null,
      dispose: function () { delete byToken[cfg.token]; }
    };
    return { canvas: canvas, host: host };
  }
  function frameWide(own) {
    var host = own.host;
    // A document that never listens to pushes drops them once it has loaded.
    window.addEventListener('load', function () { host.release(); });
    // The file relay's addresses, the only ones the page fetches for the frame.
    function relayPath(u, method) {
      try {
        var url = new URL(String(u), cfg.base);
        if (url.origin !== cfg.origin) return null;
        if (method === 'GET' && /^\\/__download__\\//.test(url.pathname)) return url.pathname + url.search;
        if (method === 'POST' && /^\\/__upload__\\//.test(url.pathname)) return url.pathname + url.search;
      } catch (e) {}
      return null;
    }
    var plainFetch = window.fetch;
    window.fetch = function (input, init) {
      init = init || {};
      var isReq = typeof Request === 'function' && input instanceof Request;
      var method = String(init.method || (isReq ? input.method : 'GET')).toUpperCase();
      var path = relayPath(isReq ? input.url : input, method);
      if (path === null) return plainFetch.apply(this, arguments);
      var headers = new Headers(init.headers || (isReq ? input.headers : undefined));
      var body = init.body !== undefined ? init.body : isReq ? input.blob() : null;
      return Promise.resolve(body).then(function (b) {
        if (b !== null && b !== undefined && !(typeof b === 'string' || b instanceof Blob || b instanceof ArrayBuffer || ArrayBuffer.isView(b))) {
          var r = new Response(b);
          if (!headers.has('content-type') && r.headers.get('content-type')) headers.set('content-type', r.headers.get('content-type'));
          return r.blob();
        }
        return b;
      }).then(function (b) {
        return host.call('http', { path: path, method: method, contentType: headers.get('content-type'), body: b === undefined ? null : b });
      }).then(function (r) {
        var empty = r.status === 204 || r.status === 205 || r.status === 304;
        return new Response(empty ? null : r.body, { status: r.status, statusText: r.statusText, headers: r.contentType ? { 'content-type': r.contentType } : {} });
      });
    };
    document.addEventListener('click', function (e) {
      var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
      if (!a) return;
      var path = relayPath(a.getAttribute('href'), 'GET');
      if (path === null) return;
      e.preventDefault();
      host.post({ op: 'download', path: path, filename: a.getAttribute('download') || '' });
    }, true);
    // In a shared frame an error is put down to the panel last used, if any.
    var lastUsed = '';
    function used(e) {
      var el = e.target && e.target.closest ? e.target.closest('[data-kv-token]') : null;
      if (el) lastUsed = el.getAttribute('data-kv-token');
    }
    ['pointerdown', 'keydown', 'focusin', 'input', 'change'].forEach(function (t) { document.addEventListener(t, used, true); });
    function uncaught(e) { host.post({ op: 'error', panel: lastUsed, message: String((e && (e.stack || e.message)) || e) }); }
    window.addEventListener('error', function (e) { uncaught(e.error || e.message); });
    window.addEventListener('unhandledrejection', function (e) { uncaught(e.reason); });
    // A middle-button drag and touches are handed to the page as well, which
    // pans and pinch-zooms the canvas with them: the middle button is the
    // page's alone, one finger stays the panel's own, two fingers are both.
    // Screen coordinates go along, as they do not move with the frame.
    // Once two fingers have been down over a frame, the browser may send it
    // every later touch, wherever it lands: a touch outside this frame's
    // panels is marked stray, and the page takes it as its own.
    var handed = {};
    function hand(phase, e) {
      host.post({ op: 'pointer', phase: phase, id: e.pointerId, touch: e.pointerType === 'touch', primary: e.isPrimary,
        stray: handed[e.pointerId] === 2, x: e.clientX, y: e.clientY, sx: e.screenX, sy: e.screenY });
    }
    function stray(e) {
      if (e.clientX < 0 || e.clientY < 0 || e.clientX >= innerWidth || e.clientY >= innerHeight) return true;
      var t = e.target;
      return !!cfg.shared && !(t && t.closest && t.closest('[data-kv-token]'));
    }
    window.addEventListener('pointerdown', function (e) {
      if (e.pointerType === 'touch') {
        handed[e.pointerId] = stray(e) ? 2 : 1;
        if (handed[e.pointerId] === 2) { e.preventDefault(); e.stopPropagation(); }
        hand('down', e);
      } else if (e.button === 1) {
        e.preventDefault();
        e.stopPropagation();
        handed[e.pointerId] = 1;
        try { document.documentElement.setPointerCapture(e.pointerId); } catch (x) {}
        hand('down', e);
      }
    }, true);
    window.addEventListener('pointermove', function (e) {
      if (!handed[e.pointerId]) return;
      // A middle button released where this frame did not see it.
      if (e.pointerType !== 'touch' && !(e.buttons & 4)) { delete handed[e.pointerId]; hand('up', e); return; }
      hand('move', e);
    }, true);
    function lift(e) { if (handed[e.pointerId]) { delete handed[e.pointerId]; hand('up', e); } }
    window.addEventListener('pointerup', lift, true);
    window.addEventListener('pointercancel', lift, true);
    // No autoscroll or paste on the middle button.
    window.addEventListener('mousedown', function (e) { if (e.button === 1) e.preventDefault(); }, true);
    window.addEventListener('auxclick', function (e) { if (e.button === 1) e.preventDefault(); }, true);
    // The wheel is the canvas's (pan, and zoom with Ctrl or Cmd), unless what
    // is under the pointer scrolls that way and can still scroll.
    function scrolls(n, dx, dy) {
      var root = document.scrollingElement;
      for (; n && n.nodeType === 1; n = n.parentElement) {
        var st = getComputedStyle(n);
        var canY = n === root ? st.overflowY !== 'hidden' && st.overflowY !== 'clip' : /^(auto|scroll|overlay)$/.test(st.overflowY);
        var canX = n === root ? st.overflowX !== 'hidden' && st.overflowX !== 'clip' : /^(auto|scroll|overlay)$/.test(st.overflowX);
        if (n === root && document.body) {
          var bs = getComputedStyle(document.body);
          canY = canY && bs.overflowY !== 'hidden' && bs.overflowY !== 'clip';
          canX = canX && bs.overflowX !== 'hidden' && bs.overflowX !== 'clip';
        }
        if (dy && canY && n.scrollHeight > n.clientHeight + 1 && (dy < 0 ? n.scrollTop > 0 : n.scrollTop + n.clientHeight < n.scrollHeight - 1)) return true;
        if (dx && canX && n.scrollWidth > n.clientWidth + 1 && (dx < 0 ? n.scrollLeft > 0 : n.scrollLeft + n.clientWidth < n.scrollWidth - 1)) return true;
      }
      return false;
    }
    if (cfg.forwardWheel) {
      window.addEventListener('wheel', function (e) {
        var zoom = e.ctrlKey || e.metaKey;
        if (!zoom && scrolls(e.target, e.deltaX, e.deltaY)) return;
        e.preventDefault();
        host.post({ op: 'wheel', dx: e.deltaX, dy: e.deltaY, mode: e.deltaMode, ctrl: zoom, x: e.clientX, y: e.clientY });
      }, { passive: false });
    }
  }
`;

const RESET = `<meta name="color-scheme" content="dark"><style>:root{color-scheme:dark}html,body{margin:0;padding:0;height:100%;background:transparent;color:#e4e4e7;
font:13px/1.45 "Inter Variable",system-ui,sans-serif;-webkit-font-smoothing:antialiased}*{box-sizing:border-box}</style>`;

/** The frame's document: a bare fragment is wrapped, and the bridge goes first. */
export function frameDocument(html: string, bridge: string) {
  const full = /<html[\s>]/i.test(html) || /^\s*<!doctype/i.test(html);
  if (!full) return `<!doctype html><html><head><meta charset="utf-8">${RESET}${bridge}</head><body>${html}</body></html>`;
  const definesCanvas = /window\.canvas\s*=/.test(html);
  if (definesCanvas) return html;
  const m = /<head[^>]*>/i.exec(html);
  if (m) return html.slice(0, m.index + m[0].length) + bridge + html.slice(m.index + m[0].length);
  return html.replace(/<html[^>]*>/i, (t) => t + '<head>' + bridge + '</head>');
}
