// Stand-in for the update view until it arrives: its colours, spinner and texts.
import { useTranslation } from 'react-i18next';

export function UpdaterPlaceholder() {
  const { t } = useTranslation('updater');
  return (
    <div className="flex h-screen flex-col items-center justify-center gap-6 bg-[#1e1e2e] px-12 text-[#cdd6f4]" data-testid="updater-placeholder">
      <div className="h-6 w-6 animate-spin rounded-full border-2 border-[#313244] border-t-[#89b4fa]" />
      <h1 className="text-xl font-bold" data-testid="updater-title">
        {t('newVersionAvailable')}
      </h1>
      <p className="text-center text-xs leading-relaxed text-[#f9e2af]">{t('notice')}</p>
    </div>
  );
}
