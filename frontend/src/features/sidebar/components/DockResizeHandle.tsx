// The strip on the docked window's inner edge that resizes the dock. The edge at the screen side
// stays put; the width follows the pointer, clamped to what the dock accepts. The page sends one
// update per move; the back end coalesces them.
import { useEffect, useRef, useState } from 'react';
import type { DockOperations } from '../../../hooks/useDock';

export const MIN_DOCK_WIDTH = 280;
export const MAX_DOCK_WIDTH = 960;

export type HandleSide = 'left' | 'right';

// `side` "right" is the handle of a window docked at the right screen edge (on its left edge).
export function resizeWidth(side: HandleSide, fixedEdge: number, pointerScreenX: number): number {
  const raw = side === 'right' ? fixedEdge - pointerScreenX : pointerScreenX - fixedEdge;
  return Math.min(MAX_DOCK_WIDTH, Math.max(MIN_DOCK_WIDTH, raw));
}

export function DockResizeHandle({ side, dock }: { side: HandleSide; dock: Pick<DockOperations, 'beginResize' | 'updateResize' | 'endResize'> }) {
  const resizing = useRef(false);
  const edge = useRef(0);
  const [pressed, setPressed] = useState(false);

  useEffect(() => {
    const onMove = (e: MouseEvent) => {
      if (!resizing.current) return;
      dock.updateResize(resizeWidth(side, edge.current, e.screenX)).catch((err) => console.error('[dock] updateResize FAILED:', err));
    };
    const onUp = () => {
      if (!resizing.current) return;
      resizing.current = false;
      setPressed(false);
      document.body.style.userSelect = '';
      console.log('[dock] handleResizeEnd called');
      dock.endResize().then(
        () => console.log('[dock] endResize succeeded'),
        (err) => console.error('[dock] endResize FAILED:', err),
      );
    };
    document.addEventListener('mousemove', onMove);
    document.addEventListener('mouseup', onUp);
    return () => {
      document.removeEventListener('mousemove', onMove);
      document.removeEventListener('mouseup', onUp);
      document.body.style.userSelect = '';
    };
  }, [side, dock]);

  return (
    <div
      data-testid="resize-handle"
      className={`h-full w-1.5 shrink-0 cursor-ew-resize hover:bg-frame-accent ${pressed ? 'bg-frame-accent' : ''}`}
      onMouseDown={(e) => {
        e.preventDefault();
        resizing.current = true;
        setPressed(true);
        document.body.style.userSelect = 'none';
        edge.current = side === 'right' ? window.screenX + window.outerWidth : window.screenX;
        console.log('[dock] handleResizeStart called');
        dock.beginResize().then(
          () => console.log('[dock] beginResize succeeded'),
          (err) => console.error('[dock] beginResize FAILED:', err),
        );
      }}
    />
  );
}
