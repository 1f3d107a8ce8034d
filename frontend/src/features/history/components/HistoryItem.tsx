// One saved conversation: its title (renamed in place), when it was last active, the matching
// text of a search, and the rename, export and delete buttons.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { DownloadIcon, PencilIcon, TrashIcon } from '../../../components/icons';
import type { ExportFormat } from '../../../state/types';
import type { HistoryEntry } from '../hooks/useHistoryList';
import { relativeTime } from '../relativeTime';
import { RenameField } from './RenameField';

export interface HistoryItemProps {
  entry: HistoryEntry;
  now: number;
  current: boolean;
  onOpen(): void;
  onRename(title: string): Promise<void>;
  onDelete(): void;
  onExport(format: ExportFormat): void;
}

const iconButton = 'rounded p-1 text-fg-muted hover:bg-control-hover hover:text-fg';

export function HistoryItem({ entry, now, current, onOpen, onRename, onDelete, onExport }: HistoryItemProps) {
  const { t, i18n } = useTranslation();
  const [renaming, setRenaming] = useState(false);
  const [exporting, setExporting] = useState(false);
  const title = entry.title || t('history:untitled');

  return (
    <div
      data-testid="history-item"
      data-conversation-id={entry.id}
      className={`group rounded-lg border px-3 py-2 ${current ? 'border-focus-edge bg-card' : 'border-line bg-card/60 hover:bg-card'}`}
    >
      {renaming ? (
        <RenameField
          initial={entry.title}
          onDone={(value) => {
            setRenaming(false);
            if (value !== null && value.trim() && value.trim() !== entry.title) void onRename(value);
          }}
        />
      ) : (
        <button type="button" data-testid="history-open" className="block w-full min-w-0 text-left" onClick={onOpen}>
          <span className="block truncate text-sm font-medium text-fg" data-testid="history-title">
            {title}
          </span>
          {entry.snippet && (
            <span className="mt-0.5 block truncate text-xs text-fg-muted" data-testid="history-snippet">
              {entry.snippet}
            </span>
          )}
        </button>
      )}
      <div className="mt-1 flex items-center gap-1">
        <span className="flex-1 truncate text-xs text-fg-muted" data-testid="history-time" title={new Date(entry.updatedAt).toLocaleString(i18n.language)}>
          {relativeTime(entry.updatedAt, now, i18n.language)}
        </span>
        <button type="button" className={iconButton} title={t('history:rename')} data-testid="history-rename" onClick={() => setRenaming(true)}>
          <PencilIcon />
        </button>
        <button type="button" className={iconButton} title={t('history:export')} data-testid="history-export" aria-expanded={exporting} onClick={() => setExporting((e) => !e)}>
          <DownloadIcon />
        </button>
        <button type="button" className={iconButton} title={t('common:delete')} data-testid="history-delete" onClick={onDelete}>
          <TrashIcon />
        </button>
      </div>
      {exporting && (
        <div className="mt-1 flex gap-2 text-xs" data-testid="history-export-menu">
          {(['markdown', 'json'] as const).map((format) => (
            <button
              key={format}
              type="button"
              data-testid={`history-export-${format}`}
              className="rounded bg-line px-2 py-1 text-fg hover:bg-control"
              onClick={() => {
                setExporting(false);
                onExport(format);
              }}
            >
              {t(format === 'markdown' ? 'history:exportMarkdown' : 'history:exportJson')}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
