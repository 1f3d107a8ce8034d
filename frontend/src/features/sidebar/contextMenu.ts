// The page's own right-click menu: which zone a click falls in, the items of each zone, and where
// the menu goes so that it stays inside the window.
import type { DockMode } from './modes';

export type ContextMenuZone = 'header' | 'status' | 'content' | 'chat';

export interface ContextMenuItem {
  id: string;
  label: string;
  shortcut?: string;
  checked?: boolean;
  disabled?: boolean;
  separator?: boolean;
  action?: () => void;
}

export interface ContextMenuActions {
  newChat(): void;
  selectMode(mode: DockMode): void;
  toggleAlwaysOnTop(): void;
  openSettings(): void;
  close(): void;
  copy(): void;
  selectAll(): void;
  goBack(): void;
}

export interface ContextMenuInput {
  zone: ContextMenuZone;
  currentPage: string;
  mode: DockMode;
  canDock: boolean;
  isAlwaysOnTop: boolean;
  t(key: string): string;
  actions: ContextMenuActions;
}

// Header and footer by their elements, otherwise the nearest data-context-zone, else the chat.
export function zoneOf(target: Element | null): ContextMenuZone {
  if (!target) return 'chat';
  if (target.closest('header')) return 'header';
  if (target.closest('footer')) return 'status';
  const zoned = target.closest('[data-context-zone]');
  const zone = zoned?.getAttribute('data-context-zone');
  return zone === 'header' || zone === 'status' || zone === 'content' || zone === 'chat' ? zone : 'chat';
}

const separator = (n: number): ContextMenuItem => ({ id: `separator-${n}`, label: '', separator: true });

export function contextMenuItems({ zone, currentPage, mode, canDock, isAlwaysOnTop, t, actions }: ContextMenuInput): ContextMenuItem[] {
  const settings: ContextMenuItem = { id: 'settings', label: t('sidebar:settings'), action: actions.openSettings };
  const newChat: ContextMenuItem = { id: 'new-chat', label: t('common:newChat'), shortcut: 'Ctrl+N', action: actions.newChat };
  const copy: ContextMenuItem = { id: 'copy', label: t('contextMenu:copy'), shortcut: 'Ctrl+C', action: actions.copy };
  if (zone === 'header') {
    return [
      newChat,
      separator(1),
      { id: 'mode-floating', label: t('common:floatingMode'), checked: mode === 'floating', action: () => actions.selectMode('floating') },
      { id: 'mode-dock-left', label: t('common:dockLeftMode'), checked: mode === 'dock-left', disabled: !canDock, action: () => actions.selectMode('dock-left') },
      { id: 'mode-dock-right', label: t('common:dockRightMode'), checked: mode === 'dock-right', disabled: !canDock, action: () => actions.selectMode('dock-right') },
      separator(2),
      { id: 'always-on-top', label: t('contextMenu:alwaysOnTop'), checked: isAlwaysOnTop, action: actions.toggleAlwaysOnTop },
      separator(3),
      settings,
      { id: 'close', label: t('common:close'), action: actions.close },
    ];
  }
  if (zone === 'status') return [settings];
  if (zone === 'content' || currentPage !== 'chat') {
    return [copy, separator(1), { id: 'go-back', label: t('common:back'), action: actions.goBack }];
  }
  return [
    copy,
    { id: 'select-all', label: t('contextMenu:selectAll'), shortcut: 'Ctrl+A', action: actions.selectAll },
    separator(1),
    newChat,
    separator(2),
    settings,
  ];
}

// Opens to the left of and above the click when the menu would leave the window there; a menu
// that still does not fit starts 4 px from the edge.
export function placeMenu(
  x: number,
  y: number,
  size: { width: number; height: number },
  viewport: { width: number; height: number },
): { x: number; y: number } {
  let px = x;
  let py = y;
  if (px + size.width > viewport.width) px -= size.width;
  if (py + size.height > viewport.height) py -= size.height;
  if (px < 0) px = 4;
  if (py < 0) py = 4;
  return { x: px, y: py };
}
