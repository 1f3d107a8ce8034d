// The docking of the sidebar window: the dock commands with their store effects, and the committed
// width the back end reports after a resize. Widths in the store are CSS pixels; the commands take
// and give physical pixels.
import { useEffect } from 'react';
import { invoke } from '../shell';
import { useAppStore } from '../state/appStore';
import type { DockSide } from '../state/types';
import { startListening } from './subscribe';

export const DOCK_WIDTH_CHANGED = 'dock-width-changed';

function ratio(): number {
  const r = typeof window !== 'undefined' ? window.devicePixelRatio : 1;
  return r > 0 ? r : 1;
}

// Math.round rounds halves up for the positive widths handled here.
export function toPhysical(css: number, dpr: number = ratio()): number {
  return Math.round(css * dpr);
}

export function toCss(physical: number, dpr: number = ratio()): number {
  return Math.round(physical / dpr);
}

export interface DockOperations {
  toggleDock(side?: DockSide): Promise<boolean>;
  getDockState(): Promise<void>;
  checkCanDock(): Promise<void>;
  setDockSide(side: DockSide): Promise<void>;
  beginResize(): Promise<void>;
  updateResize(cssWidth: number): Promise<void>;
  endResize(): Promise<void>;
  toggleAlwaysOnTop(): Promise<boolean>;
  getAlwaysOnTopState(): Promise<void>;
}

const store = () => useAppStore.getState();

// The resize start and end: logged, and a failure passed on to the caller.
async function loggedCall(name: string, cmd: 'begin_dock_resize' | 'end_dock_resize'): Promise<void> {
  console.log(`[useDock] ${name}: invoking ${cmd}`);
  try {
    await invoke(cmd);
    console.log(`[useDock] ${name}: success`);
  } catch (e) {
    console.error(`[useDock] ${name} FAILED:`, e);
    throw e;
  }
}

export const dock: DockOperations = {
  async toggleDock(side) {
    const docked = await invoke('toggle_dock', { side: side ?? null });
    store().setDockState({ isDocked: docked });
    return docked;
  },
  async getDockState() {
    const s = await invoke('get_dock_state');
    store().setDockState({ isDocked: s.enabled, dockWidth: toCss(s.width), dockSide: s.side });
  },
  async checkCanDock() {
    store().setCanDock(await invoke('can_dock'));
  },
  async setDockSide(side) {
    await invoke('set_dock_side', { side });
    store().setDockState({ dockSide: side });
  },
  beginResize: () => loggedCall('beginResize', 'begin_dock_resize'),
  async updateResize(cssWidth) {
    const dpr = ratio();
    const physical = toPhysical(cssWidth, dpr);
    console.log(`[useDock] updateResize: css=${cssWidth} physical=${physical} dpr=${dpr}`);
    store().setDockState({ dockWidth: cssWidth });
    try {
      const result = await invoke('update_dock_resize', { width: physical });
      console.log('[useDock] updateResize: result=', result);
    } catch (e) {
      console.error('[useDock] updateResize FAILED:', e);
    }
  },
  endResize: () => loggedCall('endResize', 'end_dock_resize'),
  async toggleAlwaysOnTop() {
    const onTop = await invoke('set_always_on_top', { onTop: !store().isAlwaysOnTop });
    store().setAlwaysOnTop(onTop);
    return onTop;
  },
  async getAlwaysOnTopState() {
    store().setAlwaysOnTop(await invoke('get_always_on_top'));
  },
};

export function startDock(): () => void {
  return startListening<number>(
    DOCK_WIDTH_CHANGED,
    (physical) => {
      if (typeof physical !== 'number' || !(physical > 0)) return;
      const css = toCss(physical);
      console.log(`[useDock] dock-width-changed event: physical=${physical} css=${css}`);
      store().setDockState({ dockWidth: css });
    },
    { failed: '[useDock] Failed to subscribe to events:' },
  );
}

export function useDock(): DockOperations {
  useEffect(() => startDock(), []);
  return dock;
}
