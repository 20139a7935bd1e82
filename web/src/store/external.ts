// A value outside React that components read and follow: the camera, the
// tools, the session, the canvas's version. Every listener runs on each
// change; `use` re-renders a component when what it picks has changed.
import { useSyncExternalStore } from 'react';

export interface ExternalStore<T> {
  get(): T;
  /** Replaces the value and tells every listener, unless it is the same value. */
  set(next: T): void;
  subscribe(fn: () => void): () => void;
  use(): T;
  use<S>(pick: (v: T) => S): S;
}

export function createStore<T>(initial: T): ExternalStore<T> {
  let value = initial;
  const listeners = new Set<() => void>();
  const get = () => value;
  const subscribe = (fn: () => void) => {
    listeners.add(fn);
    return () => {
      listeners.delete(fn);
    };
  };
  function use(): T;
  function use<S>(pick: (v: T) => S): S;
  function use<S>(pick?: (v: T) => S): T | S {
    return useSyncExternalStore<T | S>(subscribe, pick ? () => pick(value) : get);
  }
  return {
    get,
    set(next: T) {
      if (Object.is(next, value)) return;
      value = next;
      for (const l of listeners) l();
    },
    subscribe,
    use,
  };
}
