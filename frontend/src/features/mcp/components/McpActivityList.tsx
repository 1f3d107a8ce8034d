// The calls MCP clients made, newest first: client, tool, arguments and what became of each.
import { useTranslation } from 'react-i18next';
import { argsSummary } from '../clientConfig';
import { useMcpActivity } from '../hooks/useMcpActivity';
import type { McpActivity } from '../types';

const TONE: Record<string, string> = {
  success: 'text-fg',
  failure: 'text-danger',
  denied: 'text-danger',
  cancelled: 'text-fg-muted',
};

function outcomeKey(a: McpActivity): string {
  return a.state === 'done' ? `mcp:outcome.${a.outcome ?? 'failure'}` : `mcp:state.${a.state}`;
}

export function McpActivityList() {
  const { t } = useTranslation();
  const list = useMcpActivity();
  if (list.length === 0) return <p className="text-xs text-fg-muted" data-testid="mcp-activity-empty">{t('mcp:activityEmpty')}</p>;
  return (
    <ul data-testid="mcp-activity" className="space-y-2">
      {[...list].reverse().map((a) => (
        <li key={a.id} data-testid="mcp-activity-item" data-state={a.state} data-outcome={a.outcome ?? ''} className="rounded-md border border-line p-2 text-xs">
          <div className="flex justify-between gap-2">
            <span className="font-medium text-fg" data-testid="mcp-activity-tool">
              {a.client} · {a.tool}
            </span>
            <span className={a.state === 'done' ? (TONE[a.outcome ?? 'failure'] ?? 'text-fg') : 'text-primary-bright'}>{t(outcomeKey(a))}</span>
          </div>
          <code className="mt-1 block truncate text-fg-muted" title={JSON.stringify(a.args)}>
            {argsSummary(a.args)}
          </code>
        </li>
      ))}
    </ul>
  );
}
