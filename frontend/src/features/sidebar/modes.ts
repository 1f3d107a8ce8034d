// The window's display modes and the command sequence that reaches each from the current one.
import type { DockOperations } from '../../hooks/useDock';
import type { DockSide } from '../../state/types';

export const DOCK_MODES = ['floating', 'dock-right', 'dock-left'] as const;
export type DockMode = (typeof DOCK_MODES)[number];

export const MODE_LABELS: Record<DockMode, string> = {
  floating: 'common:floatingMode',
  'dock-right': 'common:dockRightMode',
  'dock-left': 'common:dockLeftMode',
};

export function dockModeOf(isDocked: boolean, dockSide: DockSide): DockMode {
  if (!isDocked) return 'floating';
  return dockSide === 'left' ? 'dock-left' : 'dock-right';
}

// Moves the window to `target`: undock, dock on a side, or move the dock to the other side, then
// re-reads the dock state. Nothing is sent when the window is already there. Failures are logged;
// the store keeps what the completed calls wrote.
export async function selectMode(
  target: DockMode,
  state: { isDocked: boolean; dockSide: DockSide },
  ops: Pick<DockOperations, 'toggleDock' | 'setDockSide' | 'getDockState'>,
): Promise<void> {
  try {
    if (target === 'floating') {
      if (!state.isDocked) return;
      await ops.toggleDock();
      await ops.getDockState();
      return;
    }
    const side: DockSide = target === 'dock-left' ? 'left' : 'right';
    if (state.isDocked) {
      if (state.dockSide === side) return;
      await ops.setDockSide(side);
    } else {
      await ops.toggleDock(side);
    }
    await ops.getDockState();
  } catch (e) {
    console.error('Failed to switch mode:', e);
  }
}
