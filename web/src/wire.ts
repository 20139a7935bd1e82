// Records from the daemon, checked once where they arrive: one function per
// kind of record takes the JSON as it came and returns a typed record (or null
// when it is none), so that nothing past the socket handles unchecked JSON.
// A field of the wrong type is dropped or given its default, as the views
// would treat it; fields the page does not read are kept as they came, since
// panels are handed some of these records whole.
import { isObject, num, type ChatMessage, type Diff, type HostingStatus, type Identity, type Json, type JsonObject, type MergeSource, type PresenceEntry, type Welcome } from './protocol';
import { wireOf, type ShapeProps, type ShapeRecord } from './canvas/records';
import type { PanelRegistration, PanelUpdate, ShapeChanges } from './canvas/store';
import { panelName } from './ui/names';

const str = (v: Json | undefined, d = ''): string => (typeof v === 'string' ? v : d);
const strOrNull = (v: Json | undefined): string | null => (typeof v === 'string' ? v : null);
const numOrNull = (v: Json | undefined): number | null => (typeof v === 'number' ? v : null);

// Shapes sent by programs may put their geometry and style at the top level.
const LIFTED = ['w', 'h', 'color', 'fill', 'size', 'text', 'src', 'points', 'label'] as const;

function shapeProps(v: JsonObject): ShapeProps {
  const raw: JsonObject = isObject(v.props) ? { ...v.props } : {};
  for (const k of LIFTED) if (raw[k] === undefined && v[k] !== undefined) raw[k] = v[k];
  const { w, h, size, color, fill, label, bindStart, bindEnd, text, src, points, ...rest } = raw;
  const props: ShapeProps = rest;
  for (const [k, x] of [['w', w], ['h', h], ['size', size]] as const) if (typeof x === 'number') props[k] = x;
  for (const [k, x] of [['color', color], ['fill', fill], ['label', label], ['bindStart', bindStart], ['bindEnd', bindEnd]] as const)
    if (typeof x === 'string') props[k] = x;
  // Shown as String() shows them, so a number sent as a text stays readable.
  for (const [k, x] of [['text', text], ['src', src]] as const) if (x !== undefined && x !== null) props[k] = typeof x === 'string' ? x : String(x);
  if (Array.isArray(points))
    props.points = points.flatMap((q): [number, number][] => (Array.isArray(q) && typeof q[0] === 'number' && typeof q[1] === 'number' ? [[q[0], q[1]]] : []));
  return props;
}

/** A shape under the given id: a diff's value, a "shape" message, a record with changes applied. */
export function parseShape(id: string, v: Json | undefined): ShapeRecord | null {
  if (!isObject(v)) return null;
  const type = typeof v.kind === 'string' ? v.kind : typeof v.shape === 'string' ? v.shape : typeof v.type === 'string' ? v.type : 'rect';
  return { ...v, id, type, x: num(v.x, 0), y: num(v.y, 0), rotation: num(v.rotation, 0), opacity: num(v.opacity, 1), props: shapeProps(v) };
}

/** A "draw" diff. */
export function parseDiff(d: Json | undefined): ShapeChanges | null {
  if (!isObject(d)) return null;
  return diffChanges({ added: isObject(d.added) ? d.added : {}, updated: isObject(d.updated) ? d.updated : {}, removed: isObject(d.removed) ? d.removed : {} });
}

/**
 * What a diff, received or one's own, does to the store: added and updated
 * values become records (the new side of an update), removed keys ids.
 */
export function diffChanges(d: Diff): ShapeChanges {
  const put: ShapeRecord[] = [];
  const add = (id: string, v: Json) => {
    const r = parseShape(id, v);
    if (r) put.push(r);
  };
  for (const [id, v] of Object.entries(d.added)) add(id, v);
  for (const [id, v] of Object.entries(d.updated)) add(id, Array.isArray(v) && v.length === 2 ? v[1] : v);
  return { put, removed: Object.keys(d.removed) };
}

/** A "shape_update": its fields over the record's, props merged key by key. */
export function patchShape(old: ShapeRecord, m: JsonObject): ShapeRecord | null {
  const next = wireOf(old);
  for (const [k, v] of Object.entries(m)) {
    if (k === 'id' || k === 'type') continue;
    if (k === 'props' && isObject(v)) next.props = { ...(isObject(next.props) ? next.props : {}), ...v };
    else next[k] = v;
  }
  return parseShape(old.id, next);
}

/** An "arrow" message: its ends and style become the props of an arrow shape. */
export function parseArrow(m: JsonObject): ShapeRecord | null {
  if (typeof m.id !== 'string') return null;
  const props: JsonObject = isObject(m.props) ? { ...m.props } : {};
  if (typeof m.start === 'string') props.bindStart = m.start;
  if (typeof m.end === 'string') props.bindEnd = m.end;
  for (const k of ['color', 'label', 'size']) if (m[k] !== undefined) props[k] = m[k];
  return parseShape(m.id, { ...m, kind: 'arrow', props });
}

/** A "register" message: a panel as its source describes it, its "data" decoded. */
export function parsePanel(m: JsonObject): PanelRegistration | null {
  if (typeof m.id !== 'string') return null;
  const props: JsonObject = isObject(m.props) ? { ...m.props } : {};
  let data: JsonObject = {};
  if (typeof props.data === 'string') {
    try {
      const d: Json = JSON.parse(props.data);
      if (isObject(d)) data = d;
    } catch {
      /* a panel with unreadable data starts empty */
    }
  } else if (isObject(props.data)) data = props.data;
  return {
    id: m.id,
    owner: str(m.owner),
    name: panelName(m),
    component: str(m.component, 'React'),
    props,
    data,
    x: num(m.x, 0),
    y: num(m.y, 0),
    w: num(m.w, num(props.w, 240)),
    h: num(m.h, num(props.h, 160)),
    rotation: num(m.rotation, 0),
    opacity: num(m.opacity, 1),
    operable: m.operable !== false,
    frameColor: strOrNull(m.frameColor),
  };
}

/** An "update" message's payload, for a panel or a shape. */
export function parsePanelUpdate(p: Json | undefined): PanelUpdate | null {
  if (!isObject(p)) return null;
  const u: PanelUpdate = {};
  for (const k of ['x', 'y', 'w', 'h', 'rotation', 'opacity'] as const) {
    const v = p[k];
    if (typeof v === 'number' && Number.isFinite(v)) u[k] = v;
  }
  if (typeof p.operable === 'boolean') u.operable = p.operable;
  if (isObject(p.data_patch)) u.data_patch = p.data_patch;
  if ('post' in p) u.post = p.post;
  if (isObject(p.plot)) u.plot = p.plot;
  if (isObject(p.plot_extend)) u.plot_extend = p.plot_extend;
  return u;
}

export function parseIdentity(v: Json | undefined): Identity | null {
  if (!isObject(v)) return null;
  return { ...v, id: str(v.id), name: str(v.name), color: str(v.color), role: strOrNull(v.role) };
}

export function parseHosting(v: Json | undefined): HostingStatus | null {
  if (!isObject(v)) return null;
  return { ...v, busy: strOrNull(v.busy), error: strOrNull(v.error), lan: strOrNull(v.lan), local: str(v.local), tunnel: strOrNull(v.tunnel) };
}

/** The "viewers" of a "presence" message. */
export function parsePresence(v: Json | undefined): PresenceEntry[] {
  if (!Array.isArray(v)) return [];
  return v.filter(isObject).map((e) => ({ ...e, id: str(e.id), name: str(e.name), color: str(e.color), device: str(e.device), role: strOrNull(e.role) }));
}

export function parseChat(m: JsonObject): ChatMessage {
  return { ...m, msgId: num(m.msgId, 0), name: str(m.name), color: str(m.color), text: str(m.text), ts: num(m.ts, 0) };
}

/** The "sources" of a "merge_sources" message. */
export function parseMergeSources(v: Json | undefined): MergeSource[] {
  if (!Array.isArray(v)) return [];
  return v.filter(isObject).map((s) => {
    const o = Array.isArray(s.offset) ? s.offset : [];
    return { ...s, label: str(s.label), sid: str(s.sid), status: s.status === 'live' ? 'live' : 'offline', offset: [numOrNull(o[0]), numOrNull(o[1])], uri: str(s.uri) };
  });
}

export function parseWelcome(m: JsonObject): Welcome {
  return {
    auth: !!m.auth,
    cursors: !!m.cursors,
    hosting: parseHosting(m.hosting),
    mergeHost: m.mergeHost !== false,
    mergeServer: strOrNull(m.mergeServer),
    runId: m.runId === undefined || m.runId === null ? '' : String(m.runId),
    selfUrl: strOrNull(m.selfUrl),
    uiGraveyard: !!m.uiGraveyard,
    uiHosting: !!m.uiHosting,
    uiInspector: !!m.uiInspector,
    view: isObject(m.view) ? m.view : null,
    you: parseIdentity(m.you),
  };
}
