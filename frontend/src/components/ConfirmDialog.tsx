// A modal question with a confirm and a cancel button. It takes the focus when it opens (on the
// confirm button), keeps Tab between its two buttons, and Escape or a click on the backdrop
// cancels. Closing hands the focus back to where it was, unless something else took it.
import { useEffect, useRef, type KeyboardEvent, type ReactNode, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';

export interface ConfirmDialogProps {
  open: boolean;
  title: ReactNode;
  content: ReactNode;
  onConfirm(): void;
  onCancel(): void;
  confirmLabel?: string;
  cancelLabel?: string;
}

function useDialogFocus(open: boolean, first: RefObject<HTMLButtonElement | null>) {
  useEffect(() => {
    if (!open) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    first.current?.focus();
    return () => {
      const now = document.activeElement;
      if (before?.isConnected && (now === null || now === document.body)) before.focus();
    };
  }, [open, first]);
}

export function ConfirmDialog({ open, title, content, onConfirm, onCancel, confirmLabel, cancelLabel }: ConfirmDialogProps) {
  const { t } = useTranslation();
  const confirmRef = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  useDialogFocus(open, confirmRef);
  if (!open) return null;
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      onCancel();
    } else if (e.key === 'Tab') {
      e.preventDefault();
      (document.activeElement === cancelRef.current ? confirmRef : cancelRef).current?.focus();
    }
  };
  return (
    <div
      data-testid="modal-backdrop"
      className="fixed inset-0 z-50 flex items-center justify-center bg-scrim/50 backdrop-blur-sm"
      onKeyDown={onKeyDown}
      onClick={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
    >
      <div className="w-80 max-w-[90vw] rounded-lg bg-dialog shadow-xl" role="dialog" aria-modal="true" aria-labelledby="confirm-dialog-title">
        <h3 id="confirm-dialog-title" className="border-b border-dialog-edge px-4 py-3 font-medium text-fg-bright">
          {title}
        </h3>
        <div className="p-4 text-sm leading-relaxed text-dialog-text">{content}</div>
        <div className="flex justify-end gap-2 border-t border-dialog-edge px-4 py-3">
          <button
            ref={cancelRef}
            type="button"
            data-testid="confirm-dialog-cancel"
            className="rounded px-3 py-1.5 text-sm text-dialog-text hover:bg-dialog-edge hover:text-dialog-text-hover focus-visible:outline-2 focus-visible:outline-primary-bright"
            onClick={onCancel}
          >
            {cancelLabel ?? t('common:cancel')}
          </button>
          <button
            ref={confirmRef}
            type="button"
            data-testid="confirm-dialog-confirm"
            className="rounded bg-primary px-3 py-1.5 text-sm text-fg-bright hover:bg-primary-bright focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-primary-bright"
            onClick={onConfirm}
          >
            {confirmLabel ?? t('common:confirm')}
          </button>
        </div>
      </div>
    </div>
  );
}
