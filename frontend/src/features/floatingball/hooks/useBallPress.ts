// A press on the ball: a move past a small threshold while pressed drags the window; a click that
// was no drag opens the sidebar. Handlers read the press from refs; whether the ball is pressed is
// state as well, for drawing.
import { useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { showSidebar } from '../api';

export const DRAG_THRESHOLD_PX = 5;

export function useBallPress(startDrag: () => void) {
  const [isPressed, setPressedState] = useState(false);
  const pressedRef = useRef(false);
  const dragStarted = useRef(false);
  const pressOrigin = useRef({ x: 0, y: 0 });

  const setPressed = (on: boolean) => {
    pressedRef.current = on;
    setPressedState(on);
  };

  return {
    isPressed,
    release: () => setPressed(false),
    onMouseDown(e: ReactMouseEvent) {
      dragStarted.current = false;
      pressOrigin.current = { x: e.clientX, y: e.clientY };
      setPressed(true);
    },
    onMouseMove(e: ReactMouseEvent) {
      if (!pressedRef.current || dragStarted.current) return;
      const dx = Math.abs(e.clientX - pressOrigin.current.x);
      const dy = Math.abs(e.clientY - pressOrigin.current.y);
      if (dx <= DRAG_THRESHOLD_PX && dy <= DRAG_THRESHOLD_PX) return;
      dragStarted.current = true;
      startDrag();
    },
    onClick() {
      if (dragStarted.current) {
        dragStarted.current = false;
        return;
      }
      showSidebar().catch((e) => console.error('Failed to show sidebar:', e));
    },
  };
}
