// Session-wide state around the canvas: who we are, who is here, chat,
// hosting, merged sources, the graveyard and the connection.
import type { ChatMessage, HostingStatus, Identity, JsonObject, MergeSource, PresenceEntry } from './protocol';
import type { ConnState } from './connection';
import { createStore } from './store/external';

export interface MergePrompt {
  uri: string;
  label: string;
  failed: boolean;
}

export interface AppState {
  conn: ConnState;
  welcomed: boolean;
  you: Identity | null;
  auth: boolean;
  uiHosting: boolean;
  uiGraveyard: boolean;
  uiInspector: boolean;
  cursors: boolean;
  mergeHost: boolean;
  mergeServer: string | null;
  selfUrl: string | null;
  hosting: HostingStatus | null;
  presence: PresenceEntry[];
  chat: ChatMessage[];
  sources: MergeSource[];
  graveyard: Record<string, JsonObject[]>; // per source id
  mergePrompt: MergePrompt | null;
  /** The address a ?sources= link asks to merge, waiting for the person's yes. */
  mergeLink: string | null;
  /** The highest chat msgId the person has had in front of them. */
  chatSeen: number;
  /** A short word from the daemon about something of one's own it did not take. */
  notice: string | null;
}

const app = createStore<AppState>({
  conn: 'connecting',
  welcomed: false,
  you: null,
  auth: false,
  uiHosting: false,
  uiGraveyard: false,
  uiInspector: false,
  cursors: false,
  mergeHost: true,
  mergeServer: null,
  selfUrl: null,
  hosting: null,
  presence: [],
  chat: [],
  sources: [],
  graveyard: {},
  mergePrompt: null,
  mergeLink: null,
  chatSeen: 0,
  notice: null,
});

const NOTICE_MS = 6000;
let noticeTimer: ReturnType<typeof setTimeout> | undefined;

/** Shows a notice for a few seconds; a newer one replaces it. */
export function showNotice(text: string) {
  clearTimeout(noticeTimer);
  setApp({ notice: text });
  noticeTimer = setTimeout(() => setApp({ notice: null }), NOTICE_MS);
}

export const getApp = app.get;

export function setApp(patch: Partial<AppState> | ((s: AppState) => Partial<AppState>)) {
  const s = app.get();
  app.set({ ...s, ...(typeof patch === 'function' ? patch(s) : patch) });
}

export const useApp = <T,>(pick: (s: AppState) => T): T => app.use(pick);

export const chatListeners = new Set<(m: ChatMessage[]) => void>();

// What was read survives a reload of the tab; message ids count from 1 again
// when the daemon restarts, so the mark belongs to one run of it.
const SEEN_KEY = 'korvel.chatSeen';
let seenRun = '';

/** Picks up the read mark for this run of the daemon (called with each welcome). */
export function loadChatSeen(runId: string) {
  seenRun = runId;
  let seen = 0;
  try {
    const v = JSON.parse(sessionStorage.getItem(SEEN_KEY) || 'null');
    if (v && v.run === runId && Number.isFinite(v.id)) seen = v.id;
  } catch {
    /* nothing kept */
  }
  setApp({ chatSeen: seen });
}

/** Everything in the chat so far counts as read. */
export function markChatRead() {
  const state = app.get();
  const last = state.chat.reduce((n, m) => (typeof m.msgId === 'number' && m.msgId > n ? m.msgId : n), 0);
  if (last <= state.chatSeen) return;
  setApp({ chatSeen: last });
  try {
    sessionStorage.setItem(SEEN_KEY, JSON.stringify({ run: seenRun, id: last }));
  } catch {
    /* the mark lasts as long as the page */
  }
}

/** Messages after the read mark, one's own (sent from a chat panel, say) not counted. */
export function unreadCount(s: AppState) {
  const me = s.presence.find((p) => p.id === s.you?.id);
  const mine = (m: ChatMessage) => !!me && m.name === me.name && m.color === me.color;
  return s.chat.reduce((n, m) => n + (m.msgId > s.chatSeen && !mine(m) ? 1 : 0), 0);
}
