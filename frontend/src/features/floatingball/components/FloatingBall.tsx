// The floating ball: shows whether the editor is connected, opens the sidebar on a click, drags
// the window past a small threshold, pulls out of its screen edge while the pointer is over it and
// tucks back when it leaves, and hides behind one or two native confirmations.
import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { useBackendLogs } from '../../../hooks/useBackendLogs';
import { useBallDock } from '../hooks/useBallDock';
import { useBallPress } from '../hooks/useBallPress';
import { useEditorConnected } from '../hooks/useEditorConnected';
import { hideBall } from '../hide';
import { BallGlyph } from './BallGlyph';
import { HideButton } from './HideButton';

export function FloatingBall() {
  const { t } = useTranslation('floatingball');
  const [isHovered, setHovered] = useState(false);
  useBackendLogs();
  const editorConnected = useEditorConnected();
  const dock = useBallDock();
  const press = useBallPress(dock.startDrag);

  // A left press on the transparent ring around the ball drags at once; the buttons handle their own.
  const onRootMouseDown = (e: ReactMouseEvent) => {
    if (e.target instanceof Element && e.target.closest('button')) return;
    if (e.button !== 0) return;
    dock.startDrag();
  };
  const hovered = useRef(false);
  const onMouseEnter = () => {
    hovered.current = true;
    setHovered(true);
    dock.pullOut();
  };
  const onMouseLeave = () => {
    hovered.current = false;
    setHovered(false);
    press.release();
    dock.tuckBack();
  };
  // Hidden under the pointer (a click that opened the sidebar), the page never hears the pointer
  // leave: the hover ends with the window, so the ball comes back tucked in and without its mark.
  // The engine still takes the pointer for inside then, and sends no enter when it comes back:
  // a move over the ball starts the hover instead, one that really moved (the engine repeats the
  // pointer's last place when the window is shown again).
  const leave = useRef(onMouseLeave);
  leave.current = onMouseLeave;
  useEffect(() => {
    const onVisibility = () => {
      if (document.visibilityState === 'hidden' && hovered.current) leave.current();
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => document.removeEventListener('visibilitychange', onVisibility);
  }, []);
  const lastPointer = useRef({ x: NaN, y: NaN });
  const onRootMouseMove = (e: ReactMouseEvent) => {
    const moved = e.screenX !== lastPointer.current.x || e.screenY !== lastPointer.current.y;
    lastPointer.current = { x: e.screenX, y: e.screenY };
    if (!hovered.current && moved) onMouseEnter();
  };

  const gradient = editorConnected ? 'from-brand-from to-brand-to' : 'from-ball-off-from to-ball-off-to';
  const border = isHovered ? 'border-on-ball/50' : editorConnected ? 'border-on-ball/20' : 'border-on-ball/10';
  // Pressing darkens, and wins over the hover's brightening.
  const light = press.isPressed ? 'brightness-75' : isHovered ? 'brightness-125' : '';

  return (
    <div
      className="relative flex h-[70px] w-[70px] items-center justify-center overflow-visible bg-transparent"
      data-testid="floating-ball-area"
      data-docked-edge={dock.dockedEdge}
      onMouseDown={onRootMouseDown}
      onMouseEnter={onMouseEnter}
      onMouseMove={onRootMouseMove}
      onMouseLeave={onMouseLeave}
    >
      {isHovered && <HideButton title={t('hideTitle')} edge={dock.dockedEdge} onHide={() => void hideBall(t)} />}
      <button
        type="button"
        title={editorConnected ? '打开 Drovelith AI' : '打开 Drovelith AI (UE 未连接)'}
        className={`relative flex h-12 w-12 cursor-pointer items-center justify-center rounded-full border-2 bg-gradient-to-br transition-all duration-200 ease-out select-none ${gradient} ${border} ${light}`}
        data-testid="floating-ball"
        data-connected={editorConnected ? 'true' : 'false'}
        onMouseDown={press.onMouseDown}
        onMouseMove={press.onMouseMove}
        onMouseUp={press.release}
        onClick={press.onClick}
      >
        <BallGlyph dimmed={!editorConnected} />
        {!editorConnected && (
          <span className="absolute -right-0.5 -bottom-0.5 h-2.5 w-2.5 rounded-full border border-on-ball/30 bg-danger-strong" data-testid="ue-status-dot" />
        )}
      </button>
    </div>
  );
}
