// Whether the editor is connected: subscribe, then read once; a read answered after an event is
// older than it and is dropped.
import { useEffect, useState } from 'react';
import { listen } from '../../../shell';
import type { UEConnectionInfo } from '../../../state/types';
import { getConnectionStatus } from '../api';

export const UE_CONNECTION_CHANGED = 'ue-connection-changed';

export function useEditorConnected(): boolean {
  const [connected, setConnected] = useState(false);
  useEffect(() => {
    let alive = true;
    let off: (() => void) | null = null;
    let heardEvent = false;
    listen<UEConnectionInfo>(UE_CONNECTION_CHANGED, (info) => {
      if (!alive) return;
      heardEvent = true;
      setConnected(info?.connected === true);
    })
      .then((u) => (alive ? (off = u) : u()))
      .catch((e) => console.error('[FloatingBall] Failed to subscribe to events:', e))
      .then(() => getConnectionStatus())
      .then((info) => {
        if (alive && !heardEvent) setConnected(info.connected === true);
      })
      .catch(() => {
        // Keeps the state shown.
      });
    return () => {
      alive = false;
      off?.();
    };
  }, []);
  return connected;
}
