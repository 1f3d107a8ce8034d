// The title bar of the pages other than the chat, with the back button.
import { useTranslation } from 'react-i18next';
import { PAGE_TITLES, useNavigationStore } from '../../../state/navigationStore';
import { ChevronLeftIcon } from '../../../components/icons';

export function PageHeader() {
  const { t } = useTranslation();
  const currentPage = useNavigationStore((s) => s.currentPage);
  const canGoBack = useNavigationStore((s) => s.canGoBack);
  const pageTitleKey = useNavigationStore((s) => s.pageTitleKey);
  const goBack = useNavigationStore((s) => s.goBack);
  const key = pageTitleKey ?? PAGE_TITLES[currentPage];
  return (
    <nav role="navigation" className="flex h-12 shrink-0 items-center border-b border-line bg-card px-3">
      <div className="w-8">
        {canGoBack && (
          <button type="button" aria-label={t('common:back')} data-testid="page-back" className="rounded p-1 hover:bg-control-hover" onClick={goBack}>
            <ChevronLeftIcon />
          </button>
        )}
      </div>
      <h2 data-testid="page-title" style={{ fontFamily: "'JetBrains Mono', monospace" }} className="flex-1 truncate text-center text-base font-medium text-fg">
        {key ? t(key) : ''}
      </h2>
      <div className="w-8" />
    </nav>
  );
}
