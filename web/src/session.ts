// Session-wide state around the canvas: who we are, who is here, chat,
// hosting, merged sources, the graveyard and the connection.
import { useSyncExternalStore } from 'react';
import type { ChatMessage, HostingStatus, Identity, JsonObject, MergeSource, PresenceEntry } from './protocol';
import type { ConnState } from './connection';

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
}

let state: AppState = {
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
};

const listeners = new Set<() => void>();

export function getApp() {
  return state;
}

export function setApp(patch: Partial<AppState> | ((s: AppState) => Partial<AppState>)) {
  const p = typeof patch === 'function' ? patch(state) : patch;
  state = { ...state, ...p };
  for (const l of listeners) l();
}

function subscribe(fn: () => void) {
  listeners.add(fn);
  return () => {
    listeners.delete(fn);
  };
}

export function useApp<T>(pick: (s: AppState) => T): T {
  return useSyncExternalStore(subscribe, () => pick(state));
}

export const chatListeners = new Set<(m: ChatMessage[]) => void>();
