// The panels of the seven tools: running, started, success and failure, with the collapsible
// output block. A drawing logs only its tool and status, at debug level: arguments and results
// carry code and editor output, which must not reach the console or crash-report breadcrumbs.
import { useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import type { ToolName } from '../tools/definitions';
import { outputView, runningPanel, toolOutcome, type ToolStatus } from '../tools/outcome';

export interface ToolRenderProps {
  status: ToolStatus;
  args: Record<string, unknown>;
  result?: string;
}

export function ToolRunningPanel({ title, code, hint }: { title: string; code: string; hint?: string }) {
  return (
    <div className="my-2 rounded-lg bg-tool-running p-3 text-sm" data-testid="tool-running">
      <div className="flex items-center gap-2">
        <span className="relative flex h-3 w-3">
          <span className="absolute inline-flex h-full w-full animate-ping rounded-full bg-tool-pulse opacity-75" />
          <span className="relative inline-flex h-3 w-3 rounded-full bg-primary-bright" />
        </span>
        <span className="font-medium" data-testid="tool-title">{title}</span>
      </div>
      <div className="mt-2 truncate rounded bg-tool-code px-2 py-1 font-mono text-xs" data-testid="tool-code">
        {code}
      </div>
      {hint && <div className="mt-2 text-xs text-primary-bright" data-testid="tool-hint">{hint}</div>}
    </div>
  );
}

export function ToolStartedNotice({ message }: { message: string }) {
  return (
    <div className="my-2 flex items-center gap-2 rounded-lg bg-tool-started p-2 text-sm" data-testid="tool-started">
      <span>⏳</span>
      <span data-testid="tool-title">{message}</span>
    </div>
  );
}

export function ToolSuccessPanel({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="my-2 rounded-lg bg-tool-success p-3 text-sm" data-testid="tool-success">
      <div className="flex items-center gap-2">
        <span>✅</span>
        <span className="font-medium" data-testid="tool-title">{title}</span>
      </div>
      {children}
    </div>
  );
}

export function ToolErrorPanel({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="my-2 rounded-lg bg-tool-failure p-3 text-sm" data-testid="tool-failure">
      <div className="flex items-center gap-2">
        <span>❌</span>
        <span className="font-medium" data-testid="tool-title">{title}</span>
      </div>
      {children}
    </div>
  );
}

export function ToolOutputBlock({ content, label, error = false }: { content: string; label?: string; error?: boolean }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const view = outputView(content);
  const colours = error
    ? 'border-output-failed-edge bg-output-failed text-output-failed-text'
    : 'border-output-edge bg-output text-output-text';
  const shown = view.truncated ? `${view.text}\n... (${t('toolRender:contentTruncated')})` : view.text;
  return (
    <div className="mt-2">
      <button type="button" className={`w-full rounded border px-2 py-1 text-left text-xs font-medium ${colours}`} onClick={() => setOpen(!open)} data-testid="tool-output-toggle">
        {open ? '▼' : '▶'} {label ?? t('toolRender:output')}{' '}
        <span className="font-normal opacity-70">
          ({t('toolRender:charsCount', { count: view.chars })}
          {view.lines > 1 ? t('toolRender:linesCount', { count: view.lines }) : ''})
        </span>
      </button>
      {open && (
        <pre className={`mt-1 overflow-x-auto whitespace-pre-wrap break-all rounded border p-2 text-xs ${colours}`} data-testid="tool-output">
          {shown}
        </pre>
      )}
    </div>
  );
}

function ToolPanel({ tool, status, args, result }: ToolRenderProps & { tool: ToolName }) {
  const { t } = useTranslation();
  console.debug(`[${tool} render] status:`, status);
  if (status === 'inProgress' || status === 'executing') {
    const p = runningPanel(tool, args);
    const code = 'code' in p ? p.code : t(p.codeKey, p.values);
    return <ToolRunningPanel title={t(p.titleKey)} code={code} hint={p.hintKey ? t(p.hintKey) : undefined} />;
  }
  const outcome = toolOutcome(tool, result);
  if (!outcome) return null;
  switch (outcome.kind) {
    case 'started':
      return <ToolStartedNotice message={t(outcome.messageKey, outcome.values)} />;
    case 'failure':
      return (
        <ToolErrorPanel title={t(outcome.titleKey)}>
          {outcome.error && <ToolOutputBlock content={outcome.error} label={t('toolRender:errorDetails')} error />}
        </ToolErrorPanel>
      );
    case 'success':
      return (
        <ToolSuccessPanel title={t(outcome.titleKey, outcome.count === undefined ? {} : { count: outcome.count })}>
          {outcome.content !== null && <ToolOutputBlock content={outcome.content} label={t(outcome.labelKey)} />}
        </ToolSuccessPanel>
      );
  }
}

// One renderer per tool, as the registrations hand them to the chat.
export function rendererFor(tool: ToolName): (props: ToolRenderProps) => ReactNode {
  return (props) => <ToolPanel tool={tool} {...props} />;
}
