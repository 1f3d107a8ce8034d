// The display-mode drop-down of the header: floating, docked right, docked left.
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { CheckIcon, ChevronDownIcon, ModeIcon } from '../../../components/icons';
import { DOCK_MODES, MODE_LABELS, type DockMode } from '../modes';

export interface ModeMenuProps {
  mode: DockMode;
  canDock: boolean;
  open: boolean;
  setOpen(open: boolean): void;
  onSelect(mode: DockMode): void;
}

export function ModeMenu({ mode, canDock, open, setOpen, onSelect }: ModeMenuProps) {
  const { t } = useTranslation();
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && e.target instanceof Node && !ref.current.contains(e.target)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open, setOpen]);
  return (
    <div ref={ref} className="relative" data-testid="mode-menu">
      <button
        type="button"
        data-testid="mode-menu-trigger"
        title={t(MODE_LABELS[mode])}
        className="flex items-center rounded p-1.5 hover:bg-frame-line"
        onClick={() => setOpen(!open)}
      >
        <ModeIcon mode={mode} />
        <ChevronDownIcon />
      </button>
      {open && (
        <div
          data-testid="mode-menu-dropdown"
          className="absolute top-full right-0 z-50 mt-1 w-36 rounded-md border border-menu-edge bg-menu py-1 shadow-lg"
        >
          {DOCK_MODES.map((m) => {
            const current = m === mode;
            const unavailable = m !== 'floating' && !canDock;
            return (
              <button
                key={m}
                type="button"
                data-testid={`mode-option-${m}`}
                aria-disabled={unavailable ? 'true' : undefined}
                className={`flex w-full items-center gap-2 px-3 py-1.5 text-left text-sm ${
                  current
                    ? 'bg-frame-line text-frame-accent-text'
                    : unavailable
                      ? 'cursor-not-allowed text-menu-faint'
                      : 'text-menu-text hover:bg-menu-hover'
                }`}
                onClick={() => {
                  if (unavailable) return;
                  setOpen(false);
                  if (!current) onSelect(m);
                }}
              >
                <ModeIcon mode={m} />
                <span className="flex-1">{t(MODE_LABELS[m])}</span>
                {current && <CheckIcon size={12} />}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
