// The tokens an answer took, under it, and the conversation's total above the input; numbers in
// the interface language's own form.
import { useTranslation } from 'react-i18next';
import { useUsageStore, type TokenUsage } from '../state/usage';

function useWords(): (u: TokenUsage) => string {
  const { t, i18n } = useTranslation();
  const n = new Intl.NumberFormat(i18n.language);
  return (u) => {
    const line = t('common:usageLine', { input: n.format(u.inputTokens), output: n.format(u.outputTokens) });
    return u.cachedTokens ? `${line} · ${t('common:usageCached', { cached: n.format(u.cachedTokens) })}` : line;
  };
}

export function AnswerUsage({ messageId }: { messageId: string }) {
  const usage = useUsageStore((s) => s.byMessage[messageId]);
  const words = useWords();
  if (!usage) return null;
  return (
    <span className="text-[11px] text-fg-muted" data-testid="answer-usage">
      {words(usage)}
    </span>
  );
}

export function ConversationUsage() {
  const { t } = useTranslation();
  const total = useUsageStore((s) => s.total);
  const words = useWords();
  if (!total) return null;
  return (
    <p className="mb-1 text-right text-[11px] text-fg-muted" data-testid="conversation-usage">
      {t('common:usageTotal', { usage: words(total) })}
    </p>
  );
}
