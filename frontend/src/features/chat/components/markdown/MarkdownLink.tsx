import { useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { openLink, safeLink } from '../../service/links';

// A link of an answer: opened through the shell's opener (or the browser the page runs in),
// never by the page itself; where neither can, the reason is shown beside it.
export function MarkdownLink({ href, children }: { href?: string; children?: ReactNode }) {
  const { t } = useTranslation();
  const [failure, setFailure] = useState<string | null>(null);
  const target = href ? safeLink(href) : null;
  if (!target) return <span data-testid="md-dead-link">{children}</span>;
  return (
    <>
      <a
        href={target}
        className="text-chat-link underline"
        onClick={(e) => {
          e.preventDefault();
          void openLink(target).then(setFailure);
        }}
      >
        {children}
      </a>
      {failure !== null && (
        <span className="ml-1 text-xs text-chat-link-failed" data-testid="md-link-failed">
          {t('common:linkOpenFailed', { error: failure })}
        </span>
      )}
    </>
  );
}
