// The page's own window: position, native drag, and its moved and focus events.
//
// Window events are ordinary host events whose names begin with "window:"; the host sends them only
// to the page of the window they concern. Positions are physical pixels.
import { currentLabel } from './bridge';
import { invoke } from './core';
import { listen, type UnlistenFn } from './event';
import type { PhysicalPosition } from './shapes';

export type { PhysicalPosition };

export const WINDOW_MOVED = 'window:moved';
export const WINDOW_FOCUS_CHANGED = 'window:focus-changed';

export class ShellWindow {
  constructor(readonly label: string) {}

  // The window's outer position in physical pixels.
  outerPosition(): Promise<PhysicalPosition> {
    return invoke('plugin:window|outer_position', { label: this.label });
  }

  // Starts a native drag that follows the pointer until the button is released.
  // REQUIRES: a mouse button is down (the host ignores the call otherwise).
  startDragging(): Promise<void> {
    return invoke('plugin:window|start_dragging', { label: this.label });
  }

  show(): Promise<void> {
    return invoke('plugin:window|show', { label: this.label });
  }

  setFocus(): Promise<void> {
    return invoke('plugin:window|set_focus', { label: this.label });
  }

  // Calls `handler` with the new outer position after every move of the window.
  onMoved(handler: (position: PhysicalPosition) => void): Promise<UnlistenFn> {
    return listen<PhysicalPosition>(WINDOW_MOVED, handler);
  }

  // Calls `handler` with true when the window gains the focus and false when it loses it.
  onFocusChanged(handler: (focused: boolean) => void): Promise<UnlistenFn> {
    return listen<boolean>(WINDOW_FOCUS_CHANGED, handler);
  }
}

// The window this page is shown in.
export function getCurrentWindow(): ShellWindow {
  return new ShellWindow(currentLabel());
}
