// Keeps the conversation scrolled to its end while the reader is there: each change of the
// content's size scrolls down again. That is done when the browser reports the new size, after
// its own layout, never by asking for the size while the page is being drawn (which would lay a
// long answer out once more for every redraw). Scrolling up (by any means) stops following;
// going back to the end, or `jump`, starts it again.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';

// Within this many pixels of the end counts as at the end (zoom makes positions fractional).
const SLACK_PX = 8;

export function useFollowOutput(
  view: RefObject<HTMLElement | null>,
  content: RefObject<HTMLElement | null>,
): { following: boolean; jump(): void } {
  const following = useRef(true);
  const [shown, setShown] = useState(true);
  const follow = useCallback((on: boolean) => {
    following.current = on;
    setShown(on);
  }, []);
  const toEnd = useCallback(() => {
    const el = view.current;
    // Only a real move: assigning the same place still sends a scroll event.
    if (el && el.scrollHeight - el.clientHeight - el.scrollTop > 1) el.scrollTop = el.scrollHeight;
  }, [view]);

  useEffect(() => {
    const el = view.current;
    if (!el) return;
    // Only a move up that the reader makes stops following: the content growing under a view
    // that has not yet been scrolled down again also leaves it short of the end, and content that
    // shrinks and grows again within a frame (an answer drawn anew) moves the view up by itself.
    // So a move up counts while the pointer holds the view (its scroll bar, a touch) or just
    // after a key that scrolls; a wheel turn is handled below.
    let lastTop = el.scrollTop;
    let holding = false;
    let keyAt = -Infinity;
    const readerMoves = () => holding || performance.now() - keyAt < 500;
    const onScroll = () => {
      const top = el.scrollTop;
      const atEnd = el.scrollHeight - top - el.clientHeight <= SLACK_PX;
      if (atEnd && !following.current) follow(true);
      else if (!atEnd && following.current && top < lastTop - SLACK_PX && readerMoves()) follow(false);
      lastTop = top;
    };
    const onPointerDown = () => {
      holding = true;
    };
    const onPointerUp = () => {
      holding = false;
    };
    const onKey = (e: KeyboardEvent) => {
      if (['ArrowUp', 'PageUp', 'Home', ' '].includes(e.key)) keyAt = performance.now();
    };
    // A wheel turn upwards is the reader's wish even before the view has moved.
    const onWheel = (e: WheelEvent) => {
      if (e.deltaY < 0 && following.current && el.scrollHeight > el.clientHeight) follow(false);
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    el.addEventListener('wheel', onWheel, { passive: true });
    el.addEventListener('pointerdown', onPointerDown, { passive: true });
    window.addEventListener('pointerup', onPointerUp, { passive: true });
    window.addEventListener('pointercancel', onPointerUp, { passive: true });
    el.addEventListener('keydown', onKey, { passive: true });
    // A change of the window's size is the reader's too, and leaves the view where it is (a
    // scroll then would close what the pointer just opened, a context menu for one): the next
    // output scrolls down again. The window's size, not the view's: the view also changes when
    // its scroll bar comes in or the input row below it changes (the run ending), and the end
    // must be kept then.
    const windowSize = () => `${window.innerWidth}x${window.innerHeight}`;
    let size = windowSize();
    const inner = content.current;
    const resized = new ResizeObserver(() => {
      const now = windowSize();
      const moved = now !== size;
      size = now;
      if (!moved && following.current) toEnd();
    });
    if (inner) resized.observe(inner);
    resized.observe(el);
    return () => {
      el.removeEventListener('scroll', onScroll);
      el.removeEventListener('wheel', onWheel);
      el.removeEventListener('pointerdown', onPointerDown);
      window.removeEventListener('pointerup', onPointerUp);
      window.removeEventListener('pointercancel', onPointerUp);
      el.removeEventListener('keydown', onKey);
      resized.disconnect();
    };
  }, [view, content, follow, toEnd]);

  const jump = useCallback(() => {
    follow(true);
    toEnd();
  }, [follow, toEnd]);
  return { following: shown, jump };
}
