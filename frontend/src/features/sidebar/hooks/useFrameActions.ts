// What the header's buttons and the right-click menu do to the window: the display mode, the
// dock side, always on top, hiding, the settings, and dragging the undocked window by its header.
// Each reads the store at the moment it runs, not the values of the last render.
import type { MouseEvent as ReactMouseEvent } from 'react';
import { getCurrentWindow } from '../../../shell';
import type { DockOperations } from '../../../hooks/useDock';
import { useAppStore } from '../../../state/appStore';
import { useNavigationStore } from '../../../state/navigationStore';
import { hideSidebar } from '../api';
import { selectMode, type DockMode } from '../modes';

export interface FrameActions {
  selectMode(target: DockMode): void;
  switchSide(): void;
  togglePin(): void;
  hide(): void;
  openSettings(): void;
  onHeaderMouseDown(e: ReactMouseEvent): void;
}

export function useFrameActions(dock: DockOperations): FrameActions {
  const navigate = useNavigationStore((s) => s.navigate);
  return {
    selectMode(target) {
      const s = useAppStore.getState();
      void selectMode(target, { isDocked: s.isDocked, dockSide: s.dockSide }, dock);
    },
    switchSide() {
      const target = useAppStore.getState().dockSide === 'left' ? 'right' : 'left';
      dock
        .setDockSide(target)
        .then(() => dock.getDockState())
        .catch((e) => console.error('Failed to switch dock side:', e));
    },
    togglePin() {
      dock.toggleAlwaysOnTop().catch((e) => console.error('Failed to toggle always on top:', e));
    },
    hide() {
      hideSidebar().catch((e) => console.error('Failed to hide sidebar:', e));
    },
    openSettings: () => navigate('settings'),
    onHeaderMouseDown(e) {
      if (e.button !== 0 || useAppStore.getState().isDocked) return;
      if (e.target instanceof Element && e.target.closest('button')) return;
      getCurrentWindow()
        .startDragging()
        .catch((err) => console.error('Failed to start dragging:', err));
    },
  };
}
