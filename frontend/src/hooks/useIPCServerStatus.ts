// Follows the editor bridge's listener: every round of the session reports it started. The page
// never asks for the state, so an event sent before the page subscribed is not seen.
import { useEffect } from 'react';
import { useAppStore } from '../state/appStore';
import { isTelemetryEnabled, reportException, trackAction } from '../telemetry/telemetry';
import { startListening } from './subscribe';

export const IPC_SERVER_STATUS = 'ipc-server-status';

export function startIPCServerStatus(): () => void {
  return startListening<{ started: boolean; error?: string | null }>(
    IPC_SERVER_STATUS,
    ({ started, error }) => {
      useAppStore.getState().setIPCServerStatus(started, error);
      if (started) {
        console.log('[useIPCServerStatus] IPC Server started');
        trackAction('ipc', 'server_started');
        return;
      }
      console.error('[useIPCServerStatus] IPC Server failed:', error);
      if (isTelemetryEnabled()) {
        reportException(new Error(`IPC Server failed: ${error || 'unknown'}`), {
          category: 'ipc',
          action: 'server_failed',
        });
      }
    },
    {
      listening: '[useIPCServerStatus] Listening for ipc-server-status',
      failed: '[useIPCServerStatus] Failed to subscribe to events:',
      stopped: '[useIPCServerStatus] Unsubscribed from events',
    },
  );
}

export function useIPCServerStatus(): void {
  useEffect(() => startIPCServerStatus(), []);
}
