// What the chat area shows instead of the chat: the loading placeholder until the chat runtime is
// there, and the screen asking for a model when none is configured.
import { useTranslation } from 'react-i18next';
import { useNavigationStore } from '../../../state/navigationStore';

export function ChatLoadingPlaceholder() {
  const { t } = useTranslation();
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 text-frame-muted" data-testid="copilot-chat-placeholder">
      <div className="h-8 w-8 animate-spin rounded-full border-2 border-primary-bright border-t-transparent" />
      <p className="text-sm">{t('common:connectingAI')}</p>
      <p className="text-xs text-frame-faint">{t('common:copilotInitializing')}</p>
    </div>
  );
}

export function NoModelScreen() {
  const { t } = useTranslation();
  const navigate = useNavigationStore((s) => s.navigate);
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 px-6" data-testid="no-model-configured">
      <div className="flex h-16 w-16 items-center justify-center rounded-full bg-chat-notice/10">
        <svg width="32" height="32" viewBox="0 0 24 24" fill="none" stroke="currentColor" className="text-chat-notice" strokeWidth="2" aria-hidden="true">
          <path d="M10.29 3.86 1.82 18a2 2 0 0 0 1.71 3h16.94a2 2 0 0 0 1.71-3L13.71 3.86a2 2 0 0 0-3.42 0z" />
          <line x1="12" y1="9" x2="12" y2="13" />
          <line x1="12" y1="17" x2="12.01" y2="17" />
        </svg>
      </div>
      <h2 className="text-base font-semibold text-fg">{t('common:noModelConfiguredTitle')}</h2>
      <p className="text-center text-sm text-fg-muted">{t('common:noModelConfiguredDesc')}</p>
      <button
        type="button"
        data-testid="go-configure-model"
        className="flex items-center gap-1 rounded-md bg-success px-4 py-2 text-sm text-fg-bright hover:bg-success-deep"
        onClick={() => navigate('llm')}
      >
        {t('common:goConfigureModel')} →
      </button>
    </div>
  );
}

