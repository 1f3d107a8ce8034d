import type { DockEdge } from '../../../state/ball';

// The small close mark at a corner of the ball's window, shown while the pointer is over the ball.
// Pulled out of an edge, the window's margin lies beyond that edge, and so would a mark at the
// corner on that side: docked right the mark sits at the left corner, docked top at the bottom one.
export function HideButton({ title, edge, onHide }: { title: string; edge: DockEdge; onHide(): void }) {
  const corner = edge === 'right' ? 'top-0 left-0' : edge === 'top' ? 'right-0 bottom-0' : 'top-0 right-0';
  return (
    <button
      type="button"
      title={title}
      data-testid="floating-ball-close"
      className={`absolute ${corner} z-10 flex h-4 w-4 items-center justify-center rounded-full bg-scrim/60 transition-all duration-150 hover:bg-danger-strong/80`}
      onClick={(e) => {
        e.stopPropagation();
        onHide();
      }}
    >
      <svg width="8" height="8" viewBox="0 0 8 8" fill="none" stroke="white" strokeWidth="1.5" strokeLinecap="round" aria-hidden="true">
        <path d="M1 1L7 7M7 1L1 7" />
      </svg>
    </button>
  );
}
