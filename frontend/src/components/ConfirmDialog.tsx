// A modal question with a confirm and a cancel button. A click on the backdrop cancels; there is
// no key handling.
import type { ReactNode } from 'react';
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

export function ConfirmDialog({ open, title, content, onConfirm, onCancel, confirmLabel, cancelLabel }: ConfirmDialogProps) {
  const { t } = useTranslation();
  if (!open) return null;
  return (
    <div
      data-testid="modal-backdrop"
      className="fixed inset-0 z-50 flex items-center justify-center bg-scrim/50 backdrop-blur-sm"
      onClick={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
    >
      <div className="w-80 max-w-[90vw] rounded-lg bg-dialog shadow-xl" role="dialog" aria-modal="true">
        <h3 className="border-b border-dialog-edge px-4 py-3 font-medium text-fg-bright">{title}</h3>
        <div className="p-4 text-sm leading-relaxed text-dialog-text">{content}</div>
        <div className="flex justify-end gap-2 border-t border-dialog-edge px-4 py-3">
          <button
            type="button"
            data-testid="confirm-dialog-cancel"
            className="rounded px-3 py-1.5 text-sm text-dialog-text hover:bg-dialog-edge hover:text-dialog-text-hover"
            onClick={onCancel}
          >
            {cancelLabel ?? t('common:cancel')}
          </button>
          <button
            type="button"
            data-testid="confirm-dialog-confirm"
            className="rounded bg-primary px-3 py-1.5 text-sm text-fg-bright hover:bg-primary-bright"
            onClick={onConfirm}
          >
            {confirmLabel ?? t('common:confirm')}
          </button>
        </div>
      </div>
    </div>
  );
}
