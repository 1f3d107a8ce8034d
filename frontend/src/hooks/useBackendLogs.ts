// Writes the back end's log lines into the page console, at their own level.
import { useEffect } from 'react';
import { startListening } from './subscribe';

export const BACKEND_LOG = 'backend-log';

export interface BackendLog {
  level: string;
  module: string;
  message: string;
  timestamp: string | number;
}

export function writeBackendLog({ level, module, message, timestamp }: BackendLog): void {
  const prefix = `[BACKEND ${timestamp}][${module}]`;
  switch (level) {
    case 'debug':
    case 'info':
    case 'warn':
    case 'error':
      console[level](prefix, message);
      return;
    default:
      console.log(prefix, message);
  }
}

export function startBackendLogs(): () => void {
  return startListening<BackendLog>(BACKEND_LOG, writeBackendLog, {
    listening: '[useBackendLogs] Listening for backend logs',
    failed: '[useBackendLogs] Failed to subscribe to events:',
    stopped: '[useBackendLogs] Unsubscribed from backend logs',
  });
}

export function useBackendLogs(): void {
  useEffect(() => startBackendLogs(), []);
}
