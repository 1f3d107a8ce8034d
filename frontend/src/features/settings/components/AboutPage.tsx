// The About page: version, the plug-in state of every installed engine, the usage-data switch,
// links, the factory reset and the licence.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { getVersion, openUrl } from '../../../shell';
import { useToast } from '../../../components/Toast';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { resetAllStores } from '../api';
import { useAnalyticsSetting } from '../hooks/useAnalyticsSetting';
import { usePluginDetection } from '../hooks/usePluginDetection';
import { AnalyticsSection, FactoryResetSection, LicenseSection, LinksSection, PluginSection } from './AboutSections';
import { errorText } from '../errors';
import { LoadState } from './common';
import { useSettingsLoad } from '../hooks/useSettingsLoad';

export function AboutPage() {
  const { t } = useTranslation();
  const { showToast } = useToast();
  const version = useSettingsLoad(getVersion);
  const plugins = usePluginDetection();
  const analytics = useAnalyticsSetting();
  const [confirmReset, setConfirmReset] = useState(false);
  const [resetting, setResetting] = useState(false);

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

  return (
    <div data-testid="about-page" className="space-y-3 p-4">
      <div className="flex items-center justify-between text-sm text-fg">
        <span className="font-medium">Drovelith</span>
        <span data-testid="about-version">v{version.data}</span>
      </div>
      <PluginSection plugins={plugins} />
      <AnalyticsSection analytics={analytics} />
      <LinksSection onOpen={open} />
      <FactoryResetSection resetting={resetting} onAsk={() => setConfirmReset(true)} />
      <LicenseSection />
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
