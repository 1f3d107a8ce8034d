// The tokens an answer took, under it, and the conversation's total above the input, with the
// context meter when the conversation's model has a window; numbers in the interface language's
// own form.
import { useTranslation } from 'react-i18next';
import { contextFill, useUsageStore, type TokenUsage } from '../state/usage';
import { useConversationModel } from '../state/conversationModel';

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

export function ContextMeter() {
  const { t, i18n } = useTranslation();
  const last = useUsageStore((s) => s.last);
  const model = useConversationModel();
  const fill = contextFill(last, model?.contextWindow);
  if (!fill) return null;
  const n = new Intl.NumberFormat(i18n.language);
  const percent = new Intl.NumberFormat(i18n.language, { style: 'percent', maximumFractionDigits: 0 }).format(fill.ratio);
  const colour = fill.warning ? 'bg-chat-notice' : 'bg-ok-strong';
  return (
    <div className="mb-1 flex items-center gap-2 text-[11px] text-fg-muted" data-testid="context-meter" data-warning={fill.warning}>
      <div
        className="h-1.5 flex-1 overflow-hidden rounded-full bg-control"
        role="meter"
        aria-valuemin={0}
        aria-valuemax={fill.window}
        aria-valuenow={fill.used}
        aria-label={t('common:contextWindowLabel')}
      >
        <div className={`h-full ${colour}`} style={{ width: `${Math.min(100, fill.ratio * 100)}%` }} />
      </div>
      <span className={fill.warning ? 'text-chat-notice' : undefined} data-testid="context-meter-text">
        {t('common:contextMeter', { used: n.format(fill.used), window: n.format(fill.window), percent })}
      </span>
    </div>
  );
}
