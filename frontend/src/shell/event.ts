// Back-end events for the page: subscribe by name, receive each payload, unsubscribe.
//
// The host delivers only the events a page has asked for: the first local subscriber of a name
// asks with `plugin:event|listen`, the last one to leave says `plugin:event|unlisten`. Handlers
// of one name run in subscription order; a handler that throws does not stop the others.
import { setEventSink } from './bridge';
import { invoke } from './core';

export type EventHandler<T> = (payload: T) => void;
export type UnlistenFn = () => void;

const handlers = new Map<string, Set<EventHandler<unknown>>>();

function deliver(event: string, payload: unknown): void {
  const set = handlers.get(event);
  if (!set) return;
  for (const h of [...set]) {
    try {
      h(payload);
    } catch (e) {
      console.error(`[shell] Handler of ${event} failed:`, e);
    }
  }
}

setEventSink(deliver);

// Subscribes `handler` to `event`. Resolves with the function that removes it once the host has
// accepted the subscription; rejects with the host's error text when it refused.
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let set = handlers.get(event);
  const first = !set || set.size === 0;
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  const h = handler as EventHandler<unknown>;
  set.add(h);
  if (first) {
    try {
      await invoke('plugin:event|listen', { event });
    } catch (e) {
      set.delete(h);
      throw e;
    }
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    const s = handlers.get(event);
    if (!s) return;
    s.delete(h);
    if (s.size === 0) {
      handlers.delete(event);
      invoke('plugin:event|unlisten', { event }).catch((e) =>
        console.error(`[shell] Failed to unlisten ${event}:`, e),
      );
    }
  };
}

// Sends `event` with `payload` to every page that listens to it, this one included.
export function emit(event: string, payload: unknown = null): Promise<void> {
  return invoke('plugin:event|emit', { event, payload });
}
