// The small close mark at the ball's corner, shown while the pointer is over the ball.
export function HideButton({ title, onHide }: { title: string; onHide(): void }) {
  return (
    <button
      type="button"
      title={title}
      data-testid="floating-ball-close"
      className="absolute top-0 right-0 z-10 flex h-4 w-4 items-center justify-center rounded-full bg-scrim/60 transition-all duration-150 hover:bg-danger-strong/80"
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
