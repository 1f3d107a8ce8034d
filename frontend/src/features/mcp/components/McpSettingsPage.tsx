// The MCP server page: turn the endpoint on or off, pick its port (a port in use says so here),
// and, once it has a token, its address, the token with a regenerate button and the client
// configurations to paste; below, the calls MCP clients made.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../../../components/Toast';
import { errorText } from '../../settings/errors';
import { fieldLabel, hintText, inputClass, LoadState, sectionHeading } from '../../settings/components/common';
import { setMcpServer, type McpStatus } from '../api';
import { parsePort } from '../clientConfig';
import { useMcpStatus } from '../hooks/useMcpStatus';
import { McpActivityList } from './McpActivityList';
import { McpConnectionInfo } from './McpConnectionInfo';

function statusText(status: McpStatus, t: (k: string, o?: Record<string, unknown>) => string): string {
  if (status.error === 'port_in_use') return t('mcp:portInUse', { port: status.port });
  if (status.error) return t('mcp:startFailed', { error: status.error });
  return status.running ? t('mcp:running', { url: status.url }) : t('mcp:off');
}

export function McpSettingsPage() {
  const { t } = useTranslation();
  const { showToast } = useToast();
  const { status, error, setStatus, reload } = useMcpStatus();
  const [portText, setPortText] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (status) setPortText(String(status.port));
  }, [status?.port]);

  if (status === null) {
    return (
      <div data-testid="mcp-page">
        <LoadState loading={error === null} error={error} errorKey="common:loadConfigFailed" onRetry={reload} />
      </div>
    );
  }

  const port = parsePort(portText);
  const apply = async (enabled: boolean, chosen: number) => {
    setBusy(true);
    try {
      setStatus(await setMcpServer(enabled, chosen));
    } catch (e) {
      showToast(t('common:saveFailed', { error: errorText(e) }));
    } finally {
      setBusy(false);
    }
  };
  const failed = status.error !== null;

  return (
    <div data-testid="mcp-page" className="space-y-4 overflow-y-auto p-4" style={{ maxHeight: '100%' }}>
      <p className="text-sm text-fg-muted">{t('mcp:intro')}</p>
      <label className="flex items-center gap-2 text-sm text-fg">
        <input
          type="checkbox"
          data-testid="mcp-enabled"
          checked={status.enabled}
          disabled={busy}
          onChange={(e) => void apply(e.target.checked, port ?? status.port)}
        />
        {t('mcp:enable')}
      </label>
      <section>
        <label className={fieldLabel} htmlFor="mcp-port">
          {t('mcp:port')}
        </label>
        <div className="flex gap-2">
          <input
            id="mcp-port"
            data-testid="mcp-port"
            className={inputClass}
            inputMode="numeric"
            value={portText}
            onChange={(e) => setPortText(e.target.value)}
          />
          <button
            type="button"
            data-testid="mcp-port-apply"
            className="rounded-md border border-control px-3 text-sm text-fg hover:bg-control disabled:opacity-50"
            disabled={busy || port === null || port === status.port}
            onClick={() => port !== null && void apply(status.enabled, port)}
          >
            {t('mcp:apply')}
          </button>
        </div>
        {port === null && <p className="mt-1 text-xs text-danger">{t('mcp:portInvalid')}</p>}
        <p className={failed ? 'mt-1 text-xs text-danger' : hintText} data-testid="mcp-status" data-running={status.running}>
          {statusText(status, t)}
        </p>
      </section>
      {status.token && <McpConnectionInfo status={status} onStatus={setStatus} />}
      <section>
        <h3 className={sectionHeading}>{t('mcp:activityTitle')}</h3>
        <McpActivityList />
      </section>
    </div>
  );
}
