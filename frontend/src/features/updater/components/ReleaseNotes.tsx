// The release notes of the confirm view: the summary, and the details behind a toggle, drawn from
// the notes' own headings, paragraphs and lists.
import { useMemo, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { parseNotes } from '../notes';

function NotesDetails({ text }: { text: string }) {
  const blocks = useMemo(() => parseNotes(text), [text]);
  const body = 'text-xs leading-relaxed text-update-soft';
  return (
    <div data-testid="updater-notes-details">
      {blocks.map((b, i): ReactNode => {
        if (b.kind === 'heading')
          return (
            <h4 key={i} className="mt-2 mb-1 text-xs font-semibold text-update-muted">
              {b.text}
            </h4>
          );
        if (b.kind === 'paragraph')
          return (
            <p key={i} className={body}>
              {b.text}
            </p>
          );
        return (
          <ul key={i} className="ml-4 list-disc space-y-0.5">
            {b.items.map((item, j) => (
              <li key={j} className={body}>
                {item}
              </li>
            ))}
          </ul>
        );
      })}
    </div>
  );
}

export function ReleaseNotes({
  summary,
  details,
  expanded,
  onToggle,
}: {
  summary: string;
  details: string | null;
  expanded: boolean;
  onToggle(): void;
}) {
  const { t } = useTranslation('updater');
  return (
    <div className="min-h-0 flex-1 overflow-hidden px-8" data-no-drag="">
      <div className="flex max-h-full flex-col rounded-lg bg-update-panel p-4" data-testid="updater-notes">
        <div className="mb-2 flex items-center justify-between">
          <span className="text-xs font-semibold text-update-muted">{t('changelog')}</span>
          {details && (
            <button
              type="button"
              data-testid="updater-notes-toggle"
              aria-expanded={expanded}
              className="text-update-faint hover:text-update-muted"
              onClick={onToggle}
            >
              <svg
                className={`h-3 w-3 transition-transform ${expanded ? 'rotate-180' : ''}`}
                viewBox="0 0 24 24"
                fill="none"
                stroke="currentColor"
                strokeWidth="2"
                strokeLinecap="round"
                strokeLinejoin="round"
              >
                <path d="M19 9l-7 7-7-7" />
              </svg>
            </button>
          )}
        </div>
        <p className="text-sm text-update-fg" data-testid="updater-notes-summary">
          {summary}
        </p>
        {expanded && details && (
          <div className="mt-3 min-h-0 overflow-y-auto border-t border-update-line pt-3">
            <NotesDetails text={details} />
          </div>
        )}
      </div>
    </div>
  );
}
