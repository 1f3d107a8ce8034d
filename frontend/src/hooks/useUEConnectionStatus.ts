// Keeps the store's editor connection in step with the back end: subscribes first, then reads the
// stored state once, so no change between the two is missed.
//
// The first read may be answered after an event already arrived; the event is then newer than the
// read (the read reflects the state when it was taken), so once an event has been applied the read's
// answer is dropped. Otherwise an editor that connected during start-up would show as not
// connected until its next change.
import { useEffect } from 'react';
import { invoke, listen, type UnlistenFn } from '../shell';
import { useAppStore } from '../state/appStore';
import type { UEConnectionInfo } from '../state/types';
import { trackAction } from '../telemetry/telemetry';

export const UE_CONNECTION_CHANGED = 'ue-connection-changed';

const TAG = '[useUEConnectionStatus]';
const log = (message: string, ...rest: unknown[]) => console.log(`${TAG} [${Date.now()}] ${message}`, ...rest);
const logError = (message: string, ...rest: unknown[]) => console.error(`${TAG} [${Date.now()}] ${message}`, ...rest);

function apply(info: UEConnectionInfo): void {
  const store = useAppStore.getState();
  if (info.connected) store.setUEConnected(true, { version: info.version, projectName: info.projectName });
  else store.clearUEConnection();
}

// Starts the module; the returned function stops it.
export function startUEConnectionStatus(): () => void {
  let running = true;
  let eventApplied = false;
  let unlisten: UnlistenFn | null = null;
  const started = Date.now();
  log('Initializing Hook...');

  void (async () => {
    try {
      const t0 = Date.now();
      const off = await listen<UEConnectionInfo>(UE_CONNECTION_CHANGED, (payload) => {
        if (!running) {
          log('Event received but component unmounted, ignoring');
          return;
        }
        log('📡 Event received: ue-connection-changed', payload);
        eventApplied = true;
        apply(payload);
        if (payload.connected) {
          trackAction('ue', 'connection_change', 'connected');
          log('✅ Event update: CONNECTED');
        } else {
          trackAction('ue', 'connection_change', 'disconnected');
          log('⚠️ Event update: DISCONNECTED');
        }
      });
      if (!running) off();
      else unlisten = off;
      log(`👂 Listening for ue-connection-changed (setup took ${Date.now() - t0}ms)`);
    } catch (e) {
      logError('❌ Failed to subscribe to events:', e);
    }
    if (!running) {
      log('Component unmounted, aborting');
      return;
    }
    try {
      const info = await invoke('get_ue_connection_status');
      if (!running) {
        log('Component unmounted, aborting');
        return;
      }
      if (eventApplied) {
        log('Initial status superseded by an event, dropped');
      } else {
        apply(info);
        log(info.connected ? '✅ Initial status (cached): CONNECTED' : '⚠️ Initial status (cached): DISCONNECTED');
      }
    } catch (e) {
      logError('❌ Failed to get cached status:', e);
    }
    log(`✅ Initialization complete (total: ${Date.now() - started}ms)`);
  })();

  return () => {
    running = false;
    unlisten?.();
    unlisten = null;
    console.log(`${TAG} Unsubscribed from events`);
  };
}

export function useUEConnectionStatus(): void {
  useEffect(() => startUEConnectionStatus(), []);
}
