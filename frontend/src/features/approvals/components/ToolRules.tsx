// The agent page's list of always-allowed tools, each with a way to revoke it, and the last
// entries of the tool audit log (newest first), read when the page opens. A revoke is stored at
// once and the list shows what the back end then holds.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { AgentSettings, ToolAuditEntry } from '../../../state/types';
import { getToolAudit, revokeToolRule } from '../api';

const heading = 'mb-3 text-sm font-medium text-fg';

// `rules` come with the agent section the page loaded; a revoke hands the stored section on.
export function AlwaysAllowRules({ rules, onStored }: { rules: string[]; onStored(settings: AgentSettings): void }) {
  const { t } = useTranslation();
  const [error, setError] = useState<string | null>(null);
  const revoke = async (tool: string) => {
    try {
      onStored(await revokeToolRule(tool));
      setError(null);
    } catch (e) {
      setError(String(e));
    }
  };
  return (
    <section className="p-4" data-testid="always-allow-rules">
      <h3 className={heading}>{t('approvals:rulesTitle')}</h3>
      {error && <p className="text-xs text-danger">{error}</p>}
      {rules.length === 0 && <p className="text-xs text-fg-muted">{t('approvals:rulesEmpty')}</p>}
      <ul className="space-y-1">
        {rules.map((tool) => (
          <li key={tool} className="flex items-center justify-between rounded border border-line px-2 py-1 text-sm" data-testid={`rule-${tool}`}>
            <code className="text-fg">{tool}</code>
            <button
              type="button"
              data-testid={`revoke-${tool}`}
              onClick={() => void revoke(tool)}
              className="rounded border border-control px-2 py-0.5 text-xs text-fg hover:bg-chip-hover"
            >
              {t('approvals:revoke')}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function argsText(args: unknown): string {
  const text = typeof args === 'string' ? args : JSON.stringify(args);
  return text.length > 300 ? `${text.slice(0, 300)}…` : text;
}

export function ToolAuditList() {
  const { t } = useTranslation();
  const [entries, setEntries] = useState<ToolAuditEntry[] | null>(null);
  useEffect(() => {
    let live = true;
    getToolAudit().then(
      (e) => live && setEntries(e),
      () => live && setEntries([]),
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <section className="p-4" data-testid="tool-audit">
      <h3 className={heading}>{t('approvals:auditTitle')}</h3>
      {entries !== null && entries.length === 0 && <p className="text-xs text-fg-muted">{t('approvals:auditEmpty')}</p>}
      <ol className="space-y-1">
        {(entries ?? []).map((e, i) => (
          <li key={`${e.time}-${e.toolCallId}-${i}`} className="rounded border border-line px-2 py-1 text-xs" data-testid="audit-entry">
            <div className="flex flex-wrap gap-x-2 text-fg">
              <span className="text-fg-muted">{e.time.replace('T', ' ').replace(/\.\d+Z$/, '')}</span>
              <code>{e.tool}</code>
              <span data-testid="audit-outcome">{t(`approvals:outcomes.${e.outcome}`, { defaultValue: e.outcome })}</span>
              <span className="text-fg-muted">
                {t(`approvals:auditBy.${e.decidedBy}`, { defaultValue: e.decidedBy })}
                {e.client ? ` · ${e.client}` : ''} · {e.durationMs} ms
              </span>
            </div>
            <div className="truncate font-mono text-fg-muted" title={argsText(e.args)}>
              {argsText(e.args)}
            </div>
            {e.reason && <div className="text-fg-muted">{t('approvals:decidedReason', { reason: e.reason })}</div>}
          </li>
        ))}
      </ol>
    </section>
  );
}
