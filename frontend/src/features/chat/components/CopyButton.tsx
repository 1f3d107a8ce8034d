// Copies a raw text (a code block's code, an answer's Markdown) and says "Copied" for a moment.
// The page is a secure context in every shell, so the clipboard API is there; a platform that
// refuses it still gets the text through a selected, off-screen text area.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

export const COPIED_MS = 1500;

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Fall through to the selection.
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.cssText = 'position:fixed;top:-1000px;opacity:0';
  document.body.appendChild(area);
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  if (!copied) throw new Error('copy refused');
}

export function CopyButton({ text, label, testId }: { text: () => string; label: string; testId: string }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  return (
    <button
      type="button"
      className="md-copy"
      data-testid={testId}
      data-copied={copied ? 'true' : 'false'}
      title={label}
      aria-label={label}
      onClick={() => {
        copyText(text()).then(
          () => setCopied(true),
          (e) => console.error('[chat] Failed to copy:', e),
        );
      }}
    >
      <svg width="12" height="12" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
        {copied ? (
          <path d="M20 6 9 17l-5-5" />
        ) : (
          <>
            <rect x="9" y="9" width="13" height="13" rx="2" />
            <path d="M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1" />
          </>
        )}
      </svg>
      <span>{copied ? t('common:copied') : t('common:copy')}</span>
    </button>
  );
}
