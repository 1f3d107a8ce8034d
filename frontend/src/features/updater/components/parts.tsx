// Pieces every view of the update window shows: the spinner and the always-present quit button.
import { useTranslation } from 'react-i18next';

export function Spinner() {
  return <div className="h-6 w-6 animate-spin rounded-full border-2 border-update-line border-t-update-accent" data-testid="updater-spinner" />;
}

export function QuitButton({ onClick, compact }: { onClick(): void; compact?: boolean }) {
  const { t } = useTranslation('updater');
  return (
    <button
      type="button"
      data-testid="updater-quit"
      className={`rounded-lg text-sm text-update-faint transition-colors hover:bg-update-line hover:text-update-fg ${compact ? 'px-4 py-1.5' : 'px-5 py-2'}`}
      onClick={onClick}
    >
      {t('quit')}
    </button>
  );
}
