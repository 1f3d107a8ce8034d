// The back end's notices about saving the conversations, shown as a toast while the chat goes on:
// they cannot be saved (a full disk, a file that cannot be opened), or the file was found
// damaged, set aside and replaced by a new one that holds this chat.
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../../../components/Toast';
import { listen } from '../../../shell';

export const HISTORY_NOTICE_EVENT = 'history-write-failed';

interface HistoryNotice {
  kind: 'open' | 'write' | 'damaged';
  message: string;
  file?: string;
}
const NOTICE_MS = 6000;

export function useHistoryNotice(): void {
  const { t } = useTranslation();
  const { showToast } = useToast();
  useEffect(() => {
    let running = true;
    let off: (() => void) | null = null;
    listen<HistoryNotice>(HISTORY_NOTICE_EVENT, (n) =>
      showToast(n?.kind === 'damaged' ? t('history:fileDamaged', { path: n.file ?? '' }) : t('history:saveFailed'), NOTICE_MS),
    )
      .then((u) => (running ? (off = u) : u()))
      .catch((e) => console.error('Failed to listen history-write-failed:', e));
    return () => {
      running = false;
      off?.();
    };
  }, [showToast, t]);
}
