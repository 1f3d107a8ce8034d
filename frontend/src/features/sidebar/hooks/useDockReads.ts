// The dock state, whether the window can dock and always on top, read at start; the dock state
// again whenever the window gains focus. A failed read keeps the last known state.
import { useCallback, useEffect } from 'react';
import { getCurrentWindow } from '../../../shell';
import type { DockOperations } from '../../../hooks/useDock';
import { useShellSubscription } from './useShellSubscription';

export function useDockReads(dock: DockOperations): void {
  const refreshDock = useCallback(() => {
    dock.getDockState().catch((e) => console.error('Failed to read dock state:', e));
  }, [dock]);
  useEffect(() => {
    refreshDock();
    dock.checkCanDock().catch((e) => console.error('Failed to check whether the window can dock:', e));
    dock.getAlwaysOnTopState().catch((e) => console.error('Failed to read always on top:', e));
  }, [dock, refreshDock]);
  useShellSubscription(
    () => getCurrentWindow().onFocusChanged((focused) => focused && refreshDock()),
    'Failed to subscribe to focus changes:',
  );
}
