import { useTranslation } from 'react-i18next';
import type { RunNotice } from '../state/ChatKit';
import { localizeRunError } from '../../../i18n/backendErrors';

// A failed run's error in a red box, in the interface language where the text is one of the back
// end's own (the provider's message inside it stays as the provider wrote it); the end of a run
// the user stopped as a quiet line.
export function RunNoticeView({ notice }: { notice: RunNotice }) {
  const { t } = useTranslation();
  if (notice.kind === 'stopped') {
    return (
      <div className="my-2 text-center text-xs text-fg-muted" data-testid="chat-run-stopped">
        {t('common:chatStopped')}
      </div>
    );
  }
  return (
    <div role="alert" className="my-2 whitespace-pre-wrap rounded-lg border border-run-error-edge bg-run-error/20 px-3 py-2 text-sm text-run-error-text" data-testid="chat-run-error">
      {localizeRunError(notice.text, t)}
    </div>
  );
}
