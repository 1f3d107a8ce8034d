// Pieces shared by the settings pages: the load-and-retry view and the class names of headings,
// labels, hints and inputs.
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

// The loading text, or the red failure with its retry button; null once loaded.
export function LoadState({ loading, error, errorKey, onRetry }: { loading: boolean; error: string | null; errorKey: string; onRetry(): void }): ReactNode {
  const { t } = useTranslation();
  if (loading) return <div className="p-4 text-sm text-fg-muted">{t('common:loading')}</div>;
  if (error === null) return null;
  return (
    <div className="flex flex-col items-center gap-3 p-4 text-sm">
      <p className="text-danger" data-testid="load-error">
        {t(errorKey, { error })}
      </p>
      <button type="button" data-testid="retry-button" className="rounded bg-line px-3 py-1.5 text-fg hover:bg-control" onClick={onRetry}>
        {t('common:retry')}
      </button>
    </div>
  );
}

export const sectionHeading = 'mb-3 text-sm font-medium text-fg';
export const fieldLabel = 'mb-1 block text-sm text-fg';
export const hintText = 'mt-1 text-xs text-fg-muted';
export const inputClass =
  'w-full rounded-md border border-control bg-page px-3 py-2 text-sm text-fg focus:border-focus-edge focus:outline-none';
