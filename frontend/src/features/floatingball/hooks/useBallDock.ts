// The ball's screen edge: restored at start (or, at the first launch, snapped to the right edge),
// snapped and saved once the window has rested after a move, pulled out while the pointer is over
// the ball and tucked back when it leaves. The geometry is the back end's; this only decides when
// to ask for it.
//
// Handlers, timers and late answers read the edge and whether the ball is pulled out from refs;
// the edge is state as well, for drawing.
import { useEffect, useRef, useState } from 'react';
import { getCurrentWindow } from '../../../shell';
import type { DockEdge } from '../../../state/ball';
import { expandDock, getSavedDockEdge, getSavedPosition, retractDock, snapAndSavePosition } from '../api';

export const FIRST_LAUNCH_DOCK_DELAY_MS = 2000;
export const FIRST_LAUNCH_X_OFFSET = 5000;
export const MOVE_DEBOUNCE_MS = 200;
export const RETRACT_AFTER_RESTORE_MS = 600;

export interface BallDock {
  dockedEdge: DockEdge;
  // The pointer came over the ball / left it.
  pullOut(): void;
  tuckBack(): void;
  // Leaves the edge and lets the window manager move the window.
  startDrag(): void;
}

export function useBallDock(): BallDock {
  const [dockedEdge, setDockedEdgeState] = useState<DockEdge>('none');
  const edgeRef = useRef<DockEdge>('none');
  const isExpanded = useRef(false);

  const setDockedEdge = (edge: DockEdge) => {
    edgeRef.current = edge;
    setDockedEdgeState(edge);
  };

  // Restore and first launch, once.
  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const later = (ms: number, run: () => void) => {
      timer = setTimeout(() => {
        timer = null;
        if (alive) run();
      }, ms);
    };
    (async () => {
      let saved: unknown;
      let edge: DockEdge;
      try {
        saved = await getSavedPosition();
        if (!alive) return;
        if (saved == null) {
          // First launch: a place far beyond the right edge snaps to that edge.
          later(FIRST_LAUNCH_DOCK_DELAY_MS, () => {
            (async () => {
              const pos = await getCurrentWindow().outerPosition();
              const result = await snapAndSavePosition(pos.x + FIRST_LAUNCH_X_OFFSET, pos.y);
              if (alive && result.snapped) setDockedEdge(result.edge);
            })().catch((e) => console.error('Failed to auto-dock on first launch:', e));
          });
          return;
        }
        edge = await getSavedDockEdge();
      } catch {
        return;
      }
      if (!alive || edge === 'none') return;
      setDockedEdge(edge);
      later(RETRACT_AFTER_RESTORE_MS, () => {
        isExpanded.current = false;
        retractDock(edge).catch((e) => console.error('Failed to retract after restore:', e));
      });
    })();
    return () => {
      alive = false;
      if (timer) clearTimeout(timer);
    };
  }, []);

  // Move watch: snap and save once the window has rested for a moment, never while pulled out.
  useEffect(() => {
    let alive = true;
    let off: (() => void) | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    getCurrentWindow()
      .onMoved(() => {
        if (!alive || isExpanded.current) return;
        if (timer) clearTimeout(timer);
        timer = setTimeout(() => {
          timer = null;
          if (alive && !isExpanded.current) void snapAndSave(() => alive);
        }, MOVE_DEBOUNCE_MS);
      })
      .then((u) => (alive ? (off = u) : u()))
      .catch((e) => console.error('[FloatingBall] Failed to subscribe to window moves:', e));
    return () => {
      alive = false;
      off?.();
      if (timer) clearTimeout(timer);
    };
  }, []);

  const snapAndSave = async (alive: () => boolean) => {
    try {
      const pos = await getCurrentWindow().outerPosition();
      const result = await snapAndSavePosition(pos.x, pos.y);
      if (alive()) setDockedEdge(result.snapped ? result.edge : 'none');
    } catch (e) {
      console.error('Failed to snap and save position:', e);
    }
  };

  return {
    dockedEdge,
    pullOut() {
      const edge = edgeRef.current;
      if (edge === 'none') return;
      isExpanded.current = true;
      expandDock(edge).catch((e) => console.error('Failed to expand dock:', e));
    },
    tuckBack() {
      const edge = edgeRef.current;
      if (edge === 'none') return;
      isExpanded.current = false;
      retractDock(edge).catch((e) => console.error('Failed to retract dock:', e));
    },
    startDrag() {
      isExpanded.current = false;
      setDockedEdge('none');
      getCurrentWindow()
        .startDragging()
        .catch((e) => console.error('Failed to start dragging:', e));
    },
  };
}
