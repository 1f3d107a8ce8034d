// The card of a tool call that waits for the user: the tool, its exact code, command or skill
// call (highlighted), an optional reason and the four decisions; once decided (or once the run
// has moved on) it shows what became of the call. Every control is a plain button or input in
// the page's tab order, so the card is reachable and usable by keyboard alone.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { CodeBlock } from '../../chat/components/markdown/CodeBlock';
import { postDecision, type Decision } from '../api';
import { callCode } from '../modes';
import { useApprovalStore, type AskedCall } from '../store';

const DECISIONS: ReadonlyArray<{ decision: Decision; key: string; testId: string; tone: string }> = [
  { decision: 'allow_once', key: 'approvals:allowOnce', testId: 'approval-allow-once', tone: 'bg-primary text-fg-bright hover:bg-primary-bright' },
  { decision: 'allow_chat', key: 'approvals:allowChat', testId: 'approval-allow-chat', tone: 'border border-control text-fg' },
  { decision: 'allow_always', key: 'approvals:allowAlways', testId: 'approval-allow-always', tone: 'border border-control text-fg' },
  { decision: 'deny', key: 'approvals:deny', testId: 'approval-deny', tone: 'border border-danger text-danger' },
];

export function ApprovalCard({ call, copilotUrl, answered }: { call: AskedCall; copilotUrl: string; answered: boolean }) {
  const { t } = useTranslation();
  const decided = useApprovalStore((s) => s.decided[call.toolCallId]);
  const decide = useApprovalStore((s) => s.decide);
  const [reason, setReason] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { lang, code } = callCode(call.toolName, call.args);

  const send = async (decision: Decision) => {
    setBusy(true);
    setError(null);
    const given = reason.trim();
    try {
      await postDecision(copilotUrl, {
        threadId: call.threadId,
        runId: call.runId,
        toolCallId: call.toolCallId,
        decision,
        ...(given ? { reason: given } : {}),
      });
      decide(call.toolCallId, given ? { decision, reason: given } : { decision });
    } catch (e) {
      setError(t('approvals:decideFailed', { error: e instanceof Error ? e.message : String(e) }));
    } finally {
      setBusy(false);
    }
  };

  const waiting = !decided && !answered;
  // A call from another MCP client names that client rather than the assistant.
  const title = call.client ? t('approvals:cardTitleFromClient', { client: call.client, tool: call.toolName }) : t('approvals:cardTitle', { tool: call.toolName });
  return (
    <section
      className="my-2 rounded-lg border border-primary-bright bg-card p-3 text-sm"
      data-testid="approval-card"
      data-state={decided ? decided.decision : waiting ? 'waiting' : 'gone'}
      aria-label={title}
    >
      <h4 className="mb-2 font-medium text-fg" data-testid="approval-title">
        {title}
      </h4>
      <div className="chat-markdown" data-testid="approval-code">
        <CodeBlock lang={lang} code={code} />
      </div>
      {decided && (
        <p className="mt-2 font-medium text-fg" data-testid="approval-decided">
          {t(`approvals:decided.${decided.decision}`)}
          {decided.reason && <span className="ml-2 font-normal text-fg-muted">{t('approvals:decidedReason', { reason: decided.reason })}</span>}
        </p>
      )}
      {!decided && !waiting && (
        <p className="mt-2 text-fg-muted" data-testid="approval-gone">
          {t('approvals:noLongerWaiting')}
        </p>
      )}
      {waiting && (
        <div className="mt-2 space-y-2">
          <input
            type="text"
            data-testid="approval-reason"
            aria-label={t('approvals:reasonLabel')}
            placeholder={t('approvals:reasonLabel')}
            value={reason}
            onChange={(e) => setReason(e.target.value)}
            className="w-full rounded-md border border-control bg-page px-2 py-1 text-xs text-fg"
          />
          <div className="flex flex-wrap gap-2" role="group" aria-label={t('approvals:cardTitle', { tool: call.toolName })}>
            {DECISIONS.map((d) => (
              <button
                key={d.decision}
                type="button"
                data-testid={d.testId}
                disabled={busy}
                onClick={() => void send(d.decision)}
                className={`rounded-md px-3 py-1 text-xs font-medium focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-primary-bright disabled:opacity-50 ${d.tone}`}
              >
                {t(d.key)}
              </button>
            ))}
          </div>
          {error && <p className="text-xs text-danger" data-testid="approval-error">{error}</p>}
        </div>
      )}
    </section>
  );
}
