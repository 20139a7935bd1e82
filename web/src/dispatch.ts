// Applies every message from the daemon to the canvas store and app state.
import { getApp, setApp, chatListeners, loadChatSeen, showNotice } from './session';
import { store } from './canvas/store';
import { applyView } from './canvas/camera';
import { parseFrame } from './binary';
import { checkRun, resolveResponse } from './net';
import { saveIdentity } from './connection';
import { answerImage, answerSnapshot } from './imaging';
import { lastGraveyardSource } from './ui/graveyardState';
import { placeNewSources } from './ui/placement';
import { isObject, type JsonObject, type Welcome } from './protocol';
import { parseArrow, parseChat, parseDiff, parseHosting, parseMergeSources, parsePanel, parsePanelUpdate, parsePresence, parseShape, parseWelcome, patchShape } from './wire';

const CHAT_KEEP = 200;
let viewApplied = false;

export function onMessage(m: JsonObject) {
  switch (m.type) {
    case 'welcome':
      return welcome(parseWelcome(m));
    case 'presence':
      return setApp({ presence: parsePresence(m.viewers) });
    case 'chat': {
      const chat = [...getApp().chat, parseChat(m)].slice(-CHAT_KEEP);
      setApp({ chat });
      for (const l of chatListeners) l(chat);
      return;
    }
    case 'hosting':
      return setApp({ hosting: parseHosting(m) });
    case 'merge_sources': {
      const sources = parseMergeSources(m.sources);
      setApp({ sources });
      placeNewSources(sources);
      return;
    }
    case 'merge_auth_required':
      return setApp({ mergePrompt: { uri: String(m.uri ?? ''), label: String(m.label ?? ''), failed: false } });
    case 'merge_auth_failed':
      return setApp({ mergePrompt: { uri: String(m.uri ?? ''), label: String(m.label ?? ''), failed: true } });
    case 'draw': {
      // A refused drawing comes back as the diff that takes it away.
      const d = parseDiff(m.diff);
      if (d) store.applyDiff(d);
      if (m.reason === 'canvas_full') showNotice('The canvas is full: your drawing was not kept.');
      return;
    }
    case 'register': {
      const p = parsePanel(m);
      if (p) store.register(p);
      return;
    }
    case 'update': {
      const u = parsePanelUpdate(m.payload);
      if (typeof m.id === 'string' && u) store.update(m.id, u);
      return;
    }
    case 'remove':
      if (typeof m.id === 'string') {
        store.removeId(m.id);
        store.changed();
      }
      return;
    case 'shape': {
      const r = typeof m.id === 'string' ? parseShape(m.id, m) : null;
      if (r) store.putShape(r);
      return;
    }
    case 'shape_update': {
      const old = typeof m.id === 'string' ? store.shapes.get(m.id) : undefined;
      const r = old ? patchShape(old, m) : null;
      if (r) store.putShape(r);
      return;
    }
    case 'arrow': {
      const r = parseArrow(m);
      if (r) store.putShape(r);
      return;
    }
    case 'order':
      if (typeof m.id === 'string' && typeof m.op === 'string') store.order(m.id, m.op);
      return;
    case 'view':
      return applyView(m.view);
    case 'serve_config': {
      const patch: Record<string, boolean> = {};
      for (const k of ['uiInspector', 'uiGraveyard', 'cursors', 'uiHosting'])
        if (typeof m[k] === 'boolean') patch[k] = m[k] as boolean;
      return setApp(patch);
    }
    case 'graveyard_update':
      return graveyard(m);
    case 'get_image':
      void answerImage(m);
      return;
    case 'get_snapshot':
      void answerSnapshot(m);
      return;
    case 'response':
      return resolveResponse(m);
    case 'input':
      // A copy of another viewer's panel event, for subscribers; nothing to show.
      return;
  }
}

function welcome(w: Welcome) {
  if (!checkRun(w.runId)) return;
  loadChatSeen(w.runId);
  if (w.you) saveIdentity({ id: w.you.id, name: w.you.name, color: w.you.color });
  // A fresh sync follows every welcome.
  store.clearAll();
  setApp({
    welcomed: true,
    you: w.you,
    auth: w.auth,
    uiHosting: w.uiHosting,
    uiGraveyard: w.uiGraveyard,
    uiInspector: w.uiInspector,
    cursors: w.cursors,
    mergeHost: w.mergeHost,
    mergeServer: w.mergeServer,
    selfUrl: w.selfUrl,
    hosting: w.hosting,
    chat: [],
    graveyard: {},
  });
  if (w.view && !viewApplied) {
    viewApplied = true;
    applyView(w.view);
  }
  linkFromQuery();
}

// A page opened with ?sources=a,b (another canvas's "merge into" link) fills in
// the merge dialog; nothing is asked of the daemon until the person confirms.
let linkOffered = false;
function linkFromQuery() {
  if (linkOffered) return;
  linkOffered = true;
  const q = new URLSearchParams(location.search).get('sources');
  const list = (q ?? '').split(',').map((s) => s.trim()).filter(Boolean);
  if (list.length) setApp({ mergeLink: list.join(', ') });
}

function graveyard(m: JsonObject) {
  const items = Array.isArray(m.items) ? m.items.filter(isObject) : [];
  // Items carry qualified ids; the prefix tells whose graveyard this is.
  const first = items.find((i) => typeof i.id === 'string');
  const sid = first ? String(first.id).split(':')[0] : lastGraveyardSource();
  setApp((s) => {
    const g = { ...s.graveyard };
    if (sid) g[sid] = items;
    return { graveyard: g };
  });
}

export function onBinary(buf: ArrayBuffer) {
  const f = parseFrame(buf);
  if (!f || f.kind < 1 || f.kind > 4) return;
  store.frame(f.name, f.kind, f.payload);
}
