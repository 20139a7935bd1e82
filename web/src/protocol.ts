// Shapes of the messages exchanged with the daemon on /ws.

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
export type JsonObject = { [k: string]: Json };

export interface Diff {
  added: Record<string, Json>;
  updated: Record<string, [Json, Json] | Json>;
  removed: Record<string, Json>;
}

export interface Identity {
  id: string;
  name: string;
  color: string;
  role?: string | null;
}

export interface HostingStatus {
  busy: string | null;
  error: string | null;
  lan: string | null;
  local: string;
  tunnel: string | null;
}

export interface PresenceEntry {
  id: string;
  name: string;
  color: string;
  device: string;
  role: string | null;
}

export interface ChatMessage {
  msgId: number;
  name: string;
  color: string;
  text: string;
  ts: number;
}

export interface MergeSource {
  label: string;
  sid: string;
  status: 'live' | 'offline';
  offset: [number | null, number | null];
  uri: string;
}

export interface Welcome {
  auth: boolean;
  cursors: boolean;
  hosting: HostingStatus | null;
  mergeHost: boolean;
  mergeServer: string | null;
  runId: string;
  selfUrl: string | null;
  uiGraveyard: boolean;
  uiHosting: boolean;
  uiInspector: boolean;
  view: JsonObject | null;
  you: Identity | null;
}

export const isObject = (v: unknown): v is JsonObject =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

export const num = (v: unknown, d: number): number =>
  typeof v === 'number' && Number.isFinite(v) ? v : d;

export const emptyDiff = (): Diff => ({ added: {}, updated: {}, removed: {} });

export const diffIsEmpty = (d: Diff) =>
  !Object.keys(d.added).length && !Object.keys(d.updated).length && !Object.keys(d.removed).length;
