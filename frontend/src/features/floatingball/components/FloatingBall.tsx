// The floating ball: shows whether the editor is connected, opens the sidebar on a click, drags
// the window past a small threshold, pulls out of its screen edge while the pointer is over it and
// tucks back when it leaves, and hides behind one or two native confirmations. The geometry is the
// back end's; the page only decides when to ask for it.
//
// Values that handlers, timers and late answers read live in refs (the current press, the edge,
// whether the ball is pulled out); what is drawn is state as well.
import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { confirm, getCurrentWindow, invoke, listen } from '../../../shell';
import { useBackendLogs } from '../../../hooks/useBackendLogs';
import type { DockEdge } from '../../../state/ball';
import type { UEConnectionInfo } from '../../../state/types';
import { BallGlyph } from './BallGlyph';

export const UE_CONNECTION_CHANGED = 'ue-connection-changed';
export const DRAG_THRESHOLD_PX = 5;
export const BALL_BOX = 70;
export const FIRST_LAUNCH_DOCK_DELAY_MS = 2000;
export const FIRST_LAUNCH_X_OFFSET = 5000;
export const MOVE_DEBOUNCE_MS = 200;
export const RETRACT_AFTER_RESTORE_MS = 600;

// The native confirmation; true when the user chose OK.
export function askNativeConfirm(
  message: string,
  options: { title: string; kind: 'info' | 'warning' | 'error'; okButtonLabel: string; cancelButtonLabel: string } | string,
): Promise<boolean> {
  if (typeof options === 'string') return confirm(message, options);
  return confirm(message, { title: options.title, kind: options.kind, okLabel: options.okButtonLabel, cancelLabel: options.cancelButtonLabel });
}

export function FloatingBall() {
  const { t } = useTranslation('floatingball');
  const [editorConnected, setEditorConnected] = useState(false);
  const [isHovered, setHovered] = useState(false);
  const [isPressed, setPressedState] = useState(false);
  const [dockedEdge, setDockedEdgeState] = useState<DockEdge>('none');

  const edgeRef = useRef<DockEdge>('none');
  const pressedRef = useRef(false);
  const dragStarted = useRef(false);
  const pressOrigin = useRef({ x: 0, y: 0 });
  const isExpanded = useRef(false);

  const setDockedEdge = (edge: DockEdge) => {
    edgeRef.current = edge;
    setDockedEdgeState(edge);
  };
  const setPressed = (on: boolean) => {
    pressedRef.current = on;
    setPressedState(on);
  };

  useBackendLogs();

  // Connection watch: subscribe, then read once; a read answered after an event is older than it.
  useEffect(() => {
    let alive = true;
    let off: (() => void) | null = null;
    let heardEvent = false;
    listen<UEConnectionInfo>(UE_CONNECTION_CHANGED, (info) => {
      if (!alive) return;
      heardEvent = true;
      setEditorConnected(info?.connected === true);
    })
      .then((u) => (alive ? (off = u) : u()))
      .catch((e) => console.error('[FloatingBall] Failed to subscribe to events:', e))
      .then(() => invoke('get_ue_connection_status'))
      .then((info) => {
        if (alive && !heardEvent) setEditorConnected(info.connected === true);
      })
      .catch(() => {
        // Keeps the state shown.
      });
    return () => {
      alive = false;
      off?.();
    };
  }, []);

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
        saved = await invoke('get_floatingball_position');
        if (!alive) return;
        if (saved == null) {
          // First launch: a place far beyond the right edge snaps to that edge.
          later(FIRST_LAUNCH_DOCK_DELAY_MS, () => {
            (async () => {
              const pos = await getCurrentWindow().outerPosition();
              const result = await invoke('snap_and_save_position', {
                x: pos.x + FIRST_LAUNCH_X_OFFSET,
                y: pos.y,
                ballWidth: BALL_BOX,
                ballHeight: BALL_BOX,
              });
              if (alive && result.snapped) setDockedEdge(result.edge);
            })().catch((e) => console.error('Failed to auto-dock on first launch:', e));
          });
          return;
        }
        edge = await invoke('get_saved_dock_edge');
      } catch {
        return;
      }
      if (!alive || edge === 'none') return;
      setDockedEdge(edge);
      later(RETRACT_AFTER_RESTORE_MS, () => {
        isExpanded.current = false;
        invoke('retract_dock', { edge }).catch((e) => console.error('Failed to retract after restore:', e));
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
      const result = await invoke('snap_and_save_position', { x: pos.x, y: pos.y, ballWidth: BALL_BOX, ballHeight: BALL_BOX });
      if (alive()) setDockedEdge(result.snapped ? result.edge : 'none');
    } catch (e) {
      console.error('Failed to snap and save position:', e);
    }
  };

  const startDrag = () => {
    isExpanded.current = false;
    setDockedEdge('none');
    getCurrentWindow()
      .startDragging()
      .catch((e) => console.error('Failed to start dragging:', e));
  };

  // A left press on the transparent ring around the ball drags at once; the buttons handle their own.
  const onRootMouseDown = (e: ReactMouseEvent) => {
    if (e.target instanceof Element && e.target.closest('button')) return;
    if (e.button !== 0) return;
    startDrag();
  };

  const onMouseEnter = () => {
    setHovered(true);
    const edge = edgeRef.current;
    if (edge === 'none') return;
    isExpanded.current = true;
    invoke('expand_dock', { edge }).catch((e) => console.error('Failed to expand dock:', e));
  };

  const onMouseLeave = () => {
    setHovered(false);
    setPressed(false);
    const edge = edgeRef.current;
    if (edge === 'none') return;
    isExpanded.current = false;
    invoke('retract_dock', { edge }).catch((e) => console.error('Failed to retract dock:', e));
  };

  const onBallMouseDown = (e: ReactMouseEvent) => {
    dragStarted.current = false;
    pressOrigin.current = { x: e.clientX, y: e.clientY };
    setPressed(true);
  };

  const onBallMouseMove = (e: ReactMouseEvent) => {
    if (!pressedRef.current || dragStarted.current) return;
    const dx = Math.abs(e.clientX - pressOrigin.current.x);
    const dy = Math.abs(e.clientY - pressOrigin.current.y);
    if (dx <= DRAG_THRESHOLD_PX && dy <= DRAG_THRESHOLD_PX) return;
    dragStarted.current = true;
    startDrag();
  };

  const onBallClick = () => {
    if (dragStarted.current) {
      dragStarted.current = false;
      return;
    }
    invoke('show_sidebar').catch((e) => console.error('Failed to show sidebar:', e));
  };

  const hide = async () => {
    try {
      if ((await invoke('get_hide_confirm_dismissed')) === true) {
        await invoke('hide_floatingball');
        return;
      }
      const ok = await askNativeConfirm(t('hideContent'), {
        title: t('hideTitle'),
        kind: 'info',
        okButtonLabel: t('hideConfirm'),
        cancelButtonLabel: t('common:cancel'),
      });
      if (!ok) return;
      await invoke('hide_floatingball');
      const never = await askNativeConfirm(t('dontShowAgainContent'), {
        title: t('dontShowAgainTitle'),
        kind: 'info',
        okButtonLabel: t('dontShowAgainYes'),
        cancelButtonLabel: t('dontShowAgainNo'),
      });
      if (never) await invoke('set_hide_confirm_dismissed', { dismissed: true });
    } catch (e) {
      console.error('Failed to hide floatingball:', e);
    }
  };

  const gradient = editorConnected ? 'from-blue-500 to-purple-600' : 'from-gray-500 to-gray-600';
  const border = isHovered ? 'border-white/50' : editorConnected ? 'border-white/20' : 'border-white/10';
  // Pressing darkens, and wins over the hover's brightening.
  const light = isPressed ? 'brightness-75' : isHovered ? 'brightness-125' : '';

  return (
    <div
      className="relative flex h-[70px] w-[70px] items-center justify-center overflow-visible bg-transparent"
      data-testid="floating-ball-area"
      data-docked-edge={dockedEdge}
      onMouseDown={onRootMouseDown}
      onMouseEnter={onMouseEnter}
      onMouseLeave={onMouseLeave}
    >
      {isHovered && (
        <button
          type="button"
          title={t('hideTitle')}
          data-testid="floating-ball-close"
          className="absolute top-0 right-0 z-10 flex h-4 w-4 items-center justify-center rounded-full bg-black/60 transition-all duration-150 hover:bg-red-500/80"
          onClick={(e) => {
            e.stopPropagation();
            void hide();
          }}
        >
          <svg width="8" height="8" viewBox="0 0 8 8" fill="none" stroke="white" strokeWidth="1.5" strokeLinecap="round" aria-hidden="true">
            <path d="M1 1L7 7M7 1L1 7" />
          </svg>
        </button>
      )}
      <button
        type="button"
        title={editorConnected ? '打开 Drovelith AI' : '打开 Drovelith AI (UE 未连接)'}
        className={`relative flex h-12 w-12 cursor-pointer items-center justify-center rounded-full border-2 bg-gradient-to-br transition-all duration-200 ease-out select-none ${gradient} ${border} ${light}`}
        data-testid="floating-ball"
        data-connected={editorConnected ? 'true' : 'false'}
        onMouseDown={onBallMouseDown}
        onMouseMove={onBallMouseMove}
        onMouseUp={() => setPressed(false)}
        onClick={onBallClick}
      >
        <BallGlyph dimmed={!editorConnected} />
        {!editorConnected && (
          <span
            className="absolute -right-0.5 -bottom-0.5 h-2.5 w-2.5 rounded-full border border-white/30 bg-red-500"
            data-testid="ue-status-dot"
          />
        )}
      </button>
    </div>
  );
}
