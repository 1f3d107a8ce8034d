// The history page: a search box over the saved conversations, the list (newest activity first,
// a further page on demand), and each row's actions. Reached from the sidebar header.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { SearchIcon } from '../../../components/icons';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { useAppStore } from '../../../state/appStore';
import { useConversationActions } from '../hooks/useConversationActions';
import { useHistoryList, type HistoryEntry } from '../hooks/useHistoryList';
import { HistoryItem } from './HistoryItem';

const searchInput =
  'w-full rounded-md border border-control bg-page py-2 pr-3 pl-8 text-sm text-fg focus:border-focus-edge focus:outline-none';

export function HistoryPage() {
  const { t } = useTranslation();
  const list = useHistoryList();
  const actions = useConversationActions();
  const currentThreadId = useAppStore((s) => s.currentThreadId);
  const [deleting, setDeleting] = useState<HistoryEntry | null>(null);
  const now = Date.now();

  return (
    <div className="flex h-full flex-col" data-testid="history-page">
      <div className="relative shrink-0 p-3">
        <span className="pointer-events-none absolute top-1/2 left-5 -translate-y-1/2 text-fg-muted">
          <SearchIcon />
        </span>
        <input
          type="search"
          data-testid="history-search"
          className={searchInput}
          placeholder={t('history:searchPlaceholder')}
          value={list.query}
          onChange={(e) => list.setQuery(e.target.value)}
        />
      </div>
      <div className="flex-1 space-y-1 overflow-y-auto px-3 pb-3" data-testid="history-list">
        {list.error && <div className="text-sm text-danger">{t('history:failed', { error: list.error })}</div>}
        {!list.loading && !list.error && list.entries.length === 0 && (
          <div className="py-8 text-center text-sm text-fg-muted" data-testid="history-empty">
            {t(list.query.trim() ? 'history:noMatches' : 'history:empty')}
          </div>
        )}
        {list.entries.map((entry) => (
          <HistoryItem
            key={entry.id}
            entry={entry}
            now={now}
            current={entry.id === currentThreadId}
            onOpen={() => void actions.open(entry.id)}
            onRename={async (title) => {
              if (await actions.rename(entry.id, title)) list.replace(entry.id, { title: title.trim() });
            }}
            onDelete={() => setDeleting(entry)}
            onExport={(format) => void actions.exportAs(entry.id, format)}
          />
        ))}
        {list.hasMore && (
          <button type="button" data-testid="history-more" className="w-full rounded py-2 text-sm text-fg-muted hover:bg-control-hover" onClick={list.loadMore}>
            {t('history:loadMore')}
          </button>
        )}
      </div>
      <ConfirmDialog
        open={deleting !== null}
        title={t('history:deleteTitle')}
        content={t('history:deleteContent', { title: deleting?.title ?? '' })}
        confirmLabel={t('common:delete')}
        cancelLabel={t('common:cancel')}
        onConfirm={() => {
          const target = deleting;
          setDeleting(null);
          if (target) void actions.remove(target.id).then((removed) => removed && list.replace(target.id, null));
        }}
        onCancel={() => setDeleting(null)}
      />
    </div>
  );
}
