// The right-click menu: takes over every right-click of the page (the web view's own menu never
// shows) and closes on any click, any scroll and Escape.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { CheckIcon } from '../../../components/icons';
import { placeMenu, zoneOf, type ContextMenuItem, type ContextMenuZone } from '../contextMenu';

export interface ContextMenuState {
  visible: boolean;
  x: number;
  y: number;
  zone: ContextMenuZone;
}

const HIDDEN: ContextMenuState = { visible: false, x: 0, y: 0, zone: 'chat' };

export function useContextMenu(): { menu: ContextMenuState; close(): void } {
  const [menu, setMenu] = useState<ContextMenuState>(HIDDEN);
  useEffect(() => {
    const onContextMenu = (e: MouseEvent) => {
      e.preventDefault();
      setMenu({ visible: true, x: e.clientX, y: e.clientY, zone: zoneOf(e.target instanceof Element ? e.target : null) });
    };
    const close = () => setMenu((m) => (m.visible ? { ...m, visible: false } : m));
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close();
    };
    document.addEventListener('contextmenu', onContextMenu);
    document.addEventListener('click', close);
    document.addEventListener('scroll', close, true);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('contextmenu', onContextMenu);
      document.removeEventListener('click', close);
      document.removeEventListener('scroll', close, true);
      document.removeEventListener('keydown', onKey);
    };
  }, []);
  return { menu, close: () => setMenu((m) => ({ ...m, visible: false })) };
}

export function ContextMenu({ menu, items, onClose }: { menu: ContextMenuState; items: ContextMenuItem[]; onClose(): void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ x: menu.x, y: menu.y });
  useLayoutEffect(() => {
    if (!menu.visible || !ref.current) return;
    const r = ref.current.getBoundingClientRect();
    setPos(placeMenu(menu.x, menu.y, { width: r.width, height: r.height }, { width: window.innerWidth, height: window.innerHeight }));
  }, [menu.visible, menu.x, menu.y, items.length]);
  if (!menu.visible) return null;
  return (
    <div
      ref={ref}
      role="menu"
      data-testid="context-menu"
      className="animate-fade-in fixed z-[9999] min-w-[180px] rounded-md border border-menu-edge bg-menu py-1 shadow-lg"
      style={{ left: pos.x, top: pos.y }}
    >
      {items.map((item) =>
        item.separator ? (
          <div key={item.id} role="separator" className="my-1 h-px bg-menu-edge" />
        ) : (
          <button
            key={item.id}
            type="button"
            role="menuitem"
            data-testid={`context-menu-${item.id}`}
            aria-disabled={item.disabled ? 'true' : undefined}
            aria-checked={item.checked ? 'true' : undefined}
            className={`flex w-full items-center px-3 py-1.5 text-left text-sm ${
              item.disabled ? 'cursor-not-allowed text-menu-faint' : 'text-menu-text hover:bg-menu-hover'
            }`}
            onClick={(e) => {
              if (item.disabled) {
                // A disabled item neither acts nor closes the menu.
                e.stopPropagation();
                return;
              }
              item.action?.();
              onClose();
            }}
          >
            <span className="inline-flex w-4 shrink-0 text-frame-accent-text">{item.checked && <CheckIcon size={12} />}</span>
            <span className="flex-1">{item.label}</span>
            {item.shortcut && <span className="ml-4 text-xs text-frame-muted">{item.shortcut}</span>}
          </button>
        ),
      )}
    </div>
  );
}
