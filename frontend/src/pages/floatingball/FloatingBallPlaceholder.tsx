// Stand-in for the floating ball until the real view arrives: the ball in its not-connected look
// (grey, red status dot, glyph at half opacity), with no behaviour yet.
import { BallGlyph } from './BallGlyph';

export function FloatingBallPlaceholder() {
  return (
    <div className="relative flex h-[70px] w-[70px] items-center justify-center overflow-visible bg-transparent">
      <button
        type="button"
        title="打开 Drovelith AI (UE 未连接)"
        className="relative flex h-12 w-12 cursor-pointer items-center justify-center rounded-full border-2 border-white/10 bg-gradient-to-br from-gray-500 to-gray-600 transition-all duration-200 ease-out select-none"
        data-testid="floating-ball"
      >
        <BallGlyph dimmed />
        <span
          className="absolute -right-0.5 -bottom-0.5 h-2.5 w-2.5 rounded-full border border-white/30 bg-red-500"
          data-testid="ue-status-dot"
        />
      </button>
    </div>
  );
}
