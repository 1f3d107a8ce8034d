// Finds the copilot service's port: one query, then the ready event, with a poll every 500 ms
// (at most 20) in case the event was sent before the page listened. A late event still counts.
import { useEffect, useState } from 'react';
import { listenServerReady, queryServerPort } from './api';

export const POLL_INTERVAL_MS = 500;
export const MAX_POLLS = 20;

export interface PortState {
  port: number | null;
  error: string | null;
}

// Runs the discovery, reporting to `update`; returns the stop.
export function startPortDiscovery(update: (s: PortState) => void): () => void {
  let running = true;
  let found = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let unlisten: (() => void) | null = null;
  let attempts = 0;
  const accept = (port: number, how: string) => {
    if (!running || found) return;
    found = true;
    if (timer) clearTimeout(timer);
    timer = null;
    console.log(`[useCopilotServerPort] Port acquired via ${how}:`, port);
    update({ port, error: null });
  };
  const poll = () => {
    timer = setTimeout(() => {
      timer = null;
      attempts += 1;
      const n = attempts;
      void queryServerPort().then((port) => {
        if (!running || found) return;
        if (port !== null) return accept(port, `polling (attempt ${n})`);
        if (n < MAX_POLLS) poll();
        else console.warn(`[useCopilotServerPort] Polling timeout after ${MAX_POLLS} attempts`);
      });
    }, POLL_INTERVAL_MS);
  };
  void queryServerPort().then(async (port) => {
    if (!running) return;
    if (port !== null) return accept(port, 'query');
    try {
      const off = await listenServerReady((p) => accept(p, 'event'));
      if (!running) return off();
      unlisten = off;
      console.log('[useCopilotServerPort] Listening for copilot-server-ready event...');
    } catch (e) {
      const error = (e instanceof Error ? e.message : typeof e === 'string' ? e : '') || 'Failed to get copilot port';
      console.error('[useCopilotServerPort] Error:', error);
      if (running) update({ port: null, error });
      return;
    }
    if (!found) poll();
  });
  return () => {
    running = false;
    if (timer) clearTimeout(timer);
    unlisten?.();
  };
}

export function useCopilotServerPort(): PortState & { isReady: boolean } {
  const [state, setState] = useState<PortState>({ port: null, error: null });
  useEffect(() => startPortDiscovery(setState), []);
  return { ...state, isReady: state.port !== null };
}
