// The About page: version, the plug-in state of every installed engine, the usage-data switch,
// links, the factory reset and the licence.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { getVersion, openUrl } from '../../../shell';
import { useToast } from '../../../components/Toast';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import type { PluginStatus, UEInstallation } from '../../../state/types';
import { ChevronDownIcon, CodeHostIcon, ExternalIcon, RefreshIcon, SpeechBubbleIcon } from '../../../components/icons';
import { errorText, LoadState, sectionHeading, useSettingsLoad } from './common';
import { ISSUE_TRACKER_URL, LICENSE_TEXT, SOURCE_CODE_URL } from '../links';
import { Badge } from './ModelCard';
import { useAnalyticsSetting } from '../hooks/useAnalyticsSetting';
import { checkPlugin, detectEngines, resetAllStores } from '../api';

export interface EngineRow {
  installation: UEInstallation;
  status: PluginStatus;
}

// Every engine with its plug-in state; a failed check counts as not installed.
export async function detectPluginStatus(): Promise<EngineRow[]> {
  const installations = await detectEngines();
  if (installations.length === 0) return [];
  return Promise.all(
    installations.map(async (installation) => {
      try {
        return { installation, status: await checkPlugin(installation.path) };
      } catch {
        return { installation, status: { installed: false, version: null } };
      }
    }),
  );
}

interface Detection {
  running: boolean;
  // At least one detection of this visit has finished.
  finished: boolean;
  failed: boolean;
  rows: EngineRow[];
}

function usePluginDetection(): Detection & { detect(): void } {
  const [state, setState] = useState<Detection>({ running: false, finished: false, failed: false, rows: [] });
  const generation = useRef(0);
  const detect = useCallback(() => {
    const mine = ++generation.current;
    setState((s) => ({ ...s, running: true, failed: false, rows: [] }));
    detectPluginStatus()
      .then((rows) => mine === generation.current && setState({ running: false, finished: true, failed: false, rows }))
      .catch(() => mine === generation.current && setState({ running: false, finished: true, failed: true, rows: [] }));
  }, []);
  useEffect(() => {
    detect();
    return () => {
      generation.current++;
    };
  }, [detect]);
  return { ...state, detect };
}

function Section({ testId, children }: { testId?: string; children: ReactNode }) {
  return (
    <section data-testid={testId} className="rounded-lg border border-line bg-card p-3">
      {children}
    </section>
  );
}

export function AboutPage() {
  const { t } = useTranslation();
  const { showToast } = useToast();
  const version = useSettingsLoad(getVersion);
  const plugins = usePluginDetection();
  const analytics = useAnalyticsSetting();
  const [confirmReset, setConfirmReset] = useState(false);
  const [resetting, setResetting] = useState(false);
  const [licenseOpen, setLicenseOpen] = useState(false);

  if (version.loading || version.error !== null || version.data === null) {
    return (
      <div data-testid={version.loading ? 'about-loading' : 'about-page'}>
        <LoadState loading={version.loading} error={version.error} errorKey="settings:loadVersionFailed" onRetry={version.reload} />
      </div>
    );
  }

  const open = (url: string) => {
    openUrl(url).catch((e) => showToast(t('settings:openLinkFailed', { error: errorText(e) })));
  };

  const factoryReset = async () => {
    setConfirmReset(false);
    setResetting(true);
    try {
      await resetAllStores();
      showToast(t('settings:factoryResetSuccess'));
    } catch (e) {
      showToast(t('common:saveFailed', { error: errorText(e) }));
    } finally {
      setResetting(false);
    }
  };

  let pluginBody: ReactNode;
  if (plugins.running && !plugins.finished) pluginBody = <p className="text-sm text-fg-muted">{t('settings:pluginDetecting')}</p>;
  else if (plugins.failed) pluginBody = <p className="text-sm text-red-400">{t('settings:pluginDetectFailed')}</p>;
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
    <div data-testid="about-page" className="space-y-3 p-4">
      <div className="flex items-center justify-between text-sm text-fg">
        <span className="font-medium">Drovelith</span>
        <span data-testid="about-version">v{version.data}</span>
      </div>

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
            className="mt-1 h-4 w-8 accent-green-500"
            checked={!analytics.loading && analytics.enabled}
            disabled={analytics.loading}
            onChange={() => void analytics.setEnabled(!analytics.enabled)}
          />
        </div>
      </Section>

      <Section>
        <h3 className={sectionHeading}>{t('settings:links')}</h3>
        {[
          { testId: 'link-source', Icon: CodeHostIcon, label: 'GitHub', url: SOURCE_CODE_URL },
          { testId: 'link-feedback', Icon: SpeechBubbleIcon, label: t('settings:feedback'), url: ISSUE_TRACKER_URL },
        ].map(({ testId, Icon, label, url }) => (
          <button key={testId} type="button" data-testid={testId} className="flex w-full items-center gap-2 py-1.5 text-sm text-fg hover:text-link-hover" onClick={() => open(url)}>
            <Icon />
            <span className="flex-1 text-left">{label}</span>
            <ExternalIcon />
          </button>
        ))}
      </Section>

      <Section testId="factory-reset-section">
        <h3 className="text-sm font-medium text-fg">{t('settings:factoryReset')}</h3>
        <p className="mb-2 text-xs text-fg-muted">{t('settings:factoryResetDescription')}</p>
        <button
          type="button"
          data-testid="factory-reset-button"
          disabled={resetting}
          className="rounded-md border border-red-500 px-3 py-1.5 text-sm text-red-400 hover:bg-red-500/10 disabled:cursor-not-allowed disabled:opacity-50"
          onClick={() => setConfirmReset(true)}
        >
          {t('settings:factoryResetButton')}
        </button>
      </Section>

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

      <ConfirmDialog
        open={confirmReset}
        title={t('settings:factoryResetConfirmTitle')}
        content={<span className="whitespace-pre-line">{t('settings:factoryResetConfirmContent')}</span>}
        confirmLabel={t('settings:factoryResetButton')}
        onConfirm={() => void factoryReset()}
        onCancel={() => setConfirmReset(false)}
      />
    </div>
  );
}
