// The About page's sections: the plug-in state, the usage-data switch, the links, the factory
// reset and the licence.
import { useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { ChevronDownIcon, CodeHostIcon, ExternalIcon, RefreshIcon, SpeechBubbleIcon } from '../../../components/icons';
import { ISSUE_TRACKER_URL, LICENSE_TEXT, SOURCE_CODE_URL } from '../links';
import type { useAnalyticsSetting } from '../hooks/useAnalyticsSetting';
import type { usePluginDetection } from '../hooks/usePluginDetection';
import { sectionHeading } from './common';
import { Badge } from './ModelCard';

function Section({ testId, children }: { testId?: string; children: ReactNode }) {
  return (
    <section data-testid={testId} className="rounded-lg border border-line bg-card p-3">
      {children}
    </section>
  );
}

export function PluginSection({ plugins }: { plugins: ReturnType<typeof usePluginDetection> }) {
  const { t } = useTranslation();
  let pluginBody: ReactNode;
  if (plugins.running && !plugins.finished) pluginBody = <p className="text-sm text-fg-muted">{t('settings:pluginDetecting')}</p>;
  else if (plugins.failed) pluginBody = <p className="text-sm text-danger">{t('settings:pluginDetectFailed')}</p>;
  else if (!plugins.running && plugins.rows.length === 0) pluginBody = <p className="text-sm text-fg-muted">{t('settings:pluginNoUE')}</p>;
  else {
    pluginBody = plugins.rows.map(({ installation, status }) => (
      <div key={installation.path} data-testid={`about-ue-${installation.version}`} className="flex items-center justify-between py-1 text-sm text-fg">
        <span>UE {installation.version}</span>
        {status.installed ? <Badge tone="green">{t('settings:pluginInstalled')}</Badge> : <Badge tone="amber">{t('settings:pluginNotInstalled')}</Badge>}
      </div>
    ));
  }
  return (
    <Section testId="plugin-status-section">
      <div className="mb-2 flex items-center justify-between">
        <h3 className="text-sm font-medium text-fg">{t('settings:pluginStatus')}</h3>
        <button
          type="button"
          data-testid="plugin-recheck-button"
          disabled={plugins.running}
          className="flex items-center gap-1 rounded px-2 py-1 text-xs text-fg-muted hover:text-fg-hover disabled:cursor-not-allowed disabled:opacity-50"
          onClick={plugins.detect}
        >
          <RefreshIcon spinning={plugins.running} />
          {t('settings:pluginRecheck')}
        </button>
      </div>
      {pluginBody}
    </Section>
  );
}

export function AnalyticsSection({ analytics }: { analytics: ReturnType<typeof useAnalyticsSetting> }) {
  const { t } = useTranslation();
  return (
    <Section testId="analytics-section">
      <div className="flex items-start justify-between gap-3">
        <div>
          <h3 className="text-sm font-medium text-fg">{t('settings:analyticsTitle')}</h3>
          <p className="text-xs text-fg-muted">{t('settings:analyticsDescription')}</p>
          <p className="mt-1 text-xs text-fg-muted" data-testid="analytics-status">
            {t(analytics.enabled ? 'settings:analyticsEnabledStatus' : 'settings:analyticsDisabledStatus')}
          </p>
        </div>
        <input
          type="checkbox"
          role="switch"
          data-testid="analytics-toggle"
          aria-label={t('settings:analyticsTitle')}
          className="mt-1 h-4 w-8 accent-ok-strong"
          checked={!analytics.loading && analytics.enabled}
          disabled={analytics.loading}
          onChange={() => void analytics.setEnabled(!analytics.enabled)}
        />
      </div>
    </Section>
  );
}

export function LinksSection({ onOpen }: { onOpen(url: string): void }) {
  const { t } = useTranslation();
  return (
    <Section>
      <h3 className={sectionHeading}>{t('settings:links')}</h3>
      {[
        { testId: 'link-source', Icon: CodeHostIcon, label: 'GitHub', url: SOURCE_CODE_URL },
        { testId: 'link-feedback', Icon: SpeechBubbleIcon, label: t('settings:feedback'), url: ISSUE_TRACKER_URL },
      ].map(({ testId, Icon, label, url }) => (
        <button key={testId} type="button" data-testid={testId} className="flex w-full items-center gap-2 py-1.5 text-sm text-fg hover:text-link-hover" onClick={() => onOpen(url)}>
          <Icon />
          <span className="flex-1 text-left">{label}</span>
          <ExternalIcon />
        </button>
      ))}
    </Section>
  );
}

export function FactoryResetSection({ resetting, onAsk }: { resetting: boolean; onAsk(): void }) {
  const { t } = useTranslation();
  return (
    <Section testId="factory-reset-section">
      <h3 className="text-sm font-medium text-fg">{t('settings:factoryReset')}</h3>
      <p className="mb-2 text-xs text-fg-muted">{t('settings:factoryResetDescription')}</p>
      <button
        type="button"
        data-testid="factory-reset-button"
        disabled={resetting}
        className="rounded-md border border-danger-strong px-3 py-1.5 text-sm text-danger hover:bg-danger-strong/10 disabled:cursor-not-allowed disabled:opacity-50"
        onClick={onAsk}
      >
        {t('settings:factoryResetButton')}
      </button>
    </Section>
  );
}

export function LicenseSection() {
  const { t } = useTranslation();
  const [licenseOpen, setLicenseOpen] = useState(false);
  return (
    <Section>
      <button type="button" data-testid="license-toggle" aria-expanded={licenseOpen} className="flex w-full items-center justify-between text-sm font-medium text-fg" onClick={() => setLicenseOpen((o) => !o)}>
        {t('settings:license')}
        <span className="transition-transform duration-200" style={{ transform: licenseOpen ? 'rotate(180deg)' : undefined }}>
          <ChevronDownIcon />
        </span>
      </button>
      {licenseOpen && (
        <pre data-testid="license-text" className="mt-2 max-h-64 overflow-auto whitespace-pre-wrap rounded border border-line p-2 text-xs text-fg-muted">
          {LICENSE_TEXT}
        </pre>
      )}
    </Section>
  );
}
