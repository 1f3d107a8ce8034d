// The back end's one notice that the conversations cannot be saved (a full disk, a file that
// cannot be opened): shown as a toast; the chat goes on.
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../../../components/Toast';
import { listen } from '../../../shell';

export const HISTORY_NOTICE_EVENT = 'history-write-failed';
const NOTICE_MS = 6000;

export function useHistoryNotice(): void {
  const { t } = useTranslation();
  const { showToast } = useToast();
  useEffect(() => {
    let running = true;
    let off: (() => void) | null = null;
    listen(HISTORY_NOTICE_EVENT, () => showToast(t('history:saveFailed'), NOTICE_MS))
      .then((u) => (running ? (off = u) : u()))
      .catch((e) => console.error('Failed to listen history-write-failed:', e));
    return () => {
      running = false;
      off?.();
    };
  }, [showToast, t]);
}
