// What a client needs: the address, the bearer token (hidden until asked, with a regenerate
// button) and the configurations to paste, each with its copy button.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../../../components/Toast';
import { CopyButton } from '../../chat/components/CopyButton';
import { errorText } from '../../settings/errors';
import { fieldLabel, sectionHeading } from '../../settings/components/common';
import { regenerateMcpToken, type McpStatus } from '../api';
import { httpConfig, stdioConfig } from '../clientConfig';

function Copyable({ label, text, testId }: { label: string; text: string; testId: string }) {
  const { t } = useTranslation();
  return (
    <div className="mb-3">
      <div className="mb-1 flex items-center justify-between">
        <span className={fieldLabel}>{label}</span>
        <CopyButton text={() => text} label={t('common:copy')} testId={`${testId}-copy`} />
      </div>
      <pre data-testid={testId} className="overflow-x-auto whitespace-pre rounded-md border border-control bg-page p-2 text-xs text-fg">
        {text}
      </pre>
    </div>
  );
}

export function McpConnectionInfo({ status, onStatus }: { status: McpStatus; onStatus(s: McpStatus): void }) {
  const { t } = useTranslation();
  const { showToast } = useToast();
  const [shown, setShown] = useState(false);
  const regenerate = async () => {
    try {
      onStatus(await regenerateMcpToken());
      showToast(t('mcp:regenerated'));
    } catch (e) {
      showToast(t('mcp:regenerateFailed', { error: errorText(e) }));
    }
  };
  const token = shown ? status.token : '•'.repeat(16) + status.token.slice(-4);
  return (
    <section data-testid="mcp-connection">
      <h3 className={sectionHeading}>{t('mcp:connectTitle')}</h3>
      <Copyable label={t('mcp:address')} text={status.url} testId="mcp-url" />
      <div className="mb-3">
        <div className="mb-1 flex items-center justify-between">
          <span className={fieldLabel}>{t('mcp:token')}</span>
          <CopyButton text={() => status.token} label={t('common:copy')} testId="mcp-token-copy" />
        </div>
        <code data-testid="mcp-token" className="block break-all rounded-md border border-control bg-page p-2 text-xs text-fg">
          {token}
        </code>
        <div className="mt-2 flex gap-2">
          <button type="button" data-testid="mcp-token-show" className="rounded-md border border-control px-3 py-1 text-xs text-fg hover:bg-control" onClick={() => setShown((s) => !s)}>
            {shown ? t('mcp:hideToken') : t('mcp:showToken')}
          </button>
          <button type="button" data-testid="mcp-token-regenerate" className="rounded-md border border-danger px-3 py-1 text-xs text-danger" onClick={() => void regenerate()}>
            {t('mcp:regenerate')}
          </button>
        </div>
      </div>
      <Copyable label={t('mcp:configHttp')} text={httpConfig(status.url, status.token)} testId="mcp-config-http" />
      <Copyable label={t('mcp:configStdio')} text={stdioConfig()} testId="mcp-config-stdio" />
    </section>
  );
}
