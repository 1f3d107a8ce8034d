// The strip on the docked window's inner edge that resizes the dock. The edge at the screen side
// stays put; the width follows the pointer, clamped to what the dock accepts. The page sends the
// latest width once the previous one is answered, and ends the drag after the last; the back end
// coalesces what comes faster than it applies.
import { useEffect, useRef, useState } from 'react';
import type { DockOperations } from '../../../hooks/useDock';

export const MIN_DOCK_WIDTH = 280;
export const MAX_DOCK_WIDTH = 960;

export type HandleSide = 'left' | 'right';

// `side` "right" is the handle of a window docked at the right screen edge (on its left edge);
// `fixedEdge` and the pointer are in one coordinate system.
export function resizeWidth(side: HandleSide, fixedEdge: number, pointerScreenX: number): number {
  const raw = side === 'right' ? fixedEdge - pointerScreenX : pointerScreenX - fixedEdge;
  return Math.min(MAX_DOCK_WIDTH, Math.max(MIN_DOCK_WIDTH, raw));
}

export function DockResizeHandle({ side, dock }: { side: HandleSide; dock: Pick<DockOperations, 'beginResize' | 'updateResize' | 'endResize'> }) {
  const resizing = useRef(false);
  const grab = useRef(0);
  const latest = useRef<number | null>(null);
  const sending = useRef<Promise<void> | null>(null);
  const trailing = useRef<number | undefined>(undefined);
  const [pressed, setPressed] = useState(false);

  useEffect(() => {
    // One width in flight at a time, always the latest: sent all at once, the commands would reach
    // the dock in any order, and the last move could land after the drag's end and be refused.
    // The back end holds back a width that comes within its throttle, until the next one: once
    // the pointer rests, the last width goes again after the throttle so that the edge gets there.
    const send = async (trail = true) => {
      let last: number | null = null;
      while (latest.current !== null) {
        const width = latest.current;
        latest.current = null;
        last = width;
        await dock.updateResize(width).catch((err) => console.error('[dock] updateResize FAILED:', err));
      }
      sending.current = null;
      if (!trail || last === null || !resizing.current) return;
      window.clearTimeout(trailing.current);
      trailing.current = window.setTimeout(() => {
        if (!resizing.current || sending.current || latest.current !== null) return;
        latest.current = last;
        sending.current = send(false);
      }, 40);
    };
    const onMove = (e: MouseEvent) => {
      if (!resizing.current) return;
      // In the window's coordinates: the pointer's place in the window is exact, its screen place
      // is not while the dock moves the window (the engine adds a window origin newer than the
      // event). Docked right, the window's left edge moves, so its fixed edge there is the width
      // it has now past the grab.
      latest.current =
        side === 'right'
          ? resizeWidth('right', window.innerWidth + grab.current, e.clientX)
          : resizeWidth('left', grab.current, e.clientX);
      if (!sending.current) sending.current = send();
    };
    const onUp = async () => {
      if (!resizing.current) return;
      resizing.current = false;
      setPressed(false);
      document.body.style.userSelect = '';
      console.log('[dock] handleResizeEnd called');
      await sending.current;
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
      window.clearTimeout(trailing.current);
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
        // Where the pointer holds the edge, in the window's own coordinates (see onMove).
        grab.current = side === 'right' ? e.clientX : e.clientX - window.innerWidth;
        console.log('[dock] handleResizeStart called');
        dock.beginResize().then(
          () => console.log('[dock] beginResize succeeded'),
          (err) => console.error('[dock] beginResize FAILED:', err),
        );
      }}
    />
  );
}
