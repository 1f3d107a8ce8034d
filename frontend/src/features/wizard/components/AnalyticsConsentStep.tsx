// Usage-data consent: the stored setting, changed only once the back end has saved the new value.
// Until the stored value is known the box is not ticked, so it never claims a consent that is not
// stored (a failed read leaves it unknown).
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { setUsageDataConsent } from '../../../telemetry/consent';
import { getAnalyticsEnabled, setAnalyticsEnabled } from '../../settings/api';

export function AnalyticsConsentStep() {
  const { t } = useTranslation('wizard');
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    getAnalyticsEnabled()
      .then((on) => alive.current && setEnabled(on === true))
      .catch((e) => console.error('[FirstRunWizard] Failed to read the usage-data setting:', e));
    return () => {
      alive.current = false;
    };
  }, []);

  const shown = enabled === true;
  const toggle = async () => {
    const next = !shown;
    try {
      await setAnalyticsEnabled(next);
    } catch (e) {
      console.error('[FirstRunWizard] Failed to save the usage-data setting:', e);
      return;
    }
    if (alive.current) setEnabled(next);
    await setUsageDataConsent(next);
  };

  return (
    <div className="flex flex-col gap-3" data-testid="analytics-consent-step">
      <h2 className="text-lg font-semibold text-fg-bright" data-testid="analytics-consent-title">
        {t('analytics.title')}
      </h2>
      <p className="text-sm text-fg-muted" data-testid="analytics-consent-description">
        {t('analytics.description')}
      </p>
      <label className="flex cursor-pointer items-center gap-3 text-sm text-fg-bright">
        <input
          type="checkbox"
          data-testid="analytics-consent-toggle"
          data-known={enabled === null ? 'false' : 'true'}
          className="h-5 w-5 accent-primary-bright"
          checked={shown}
          // Controlled: the box follows the stored value, not the click.
          onChange={() => void toggle()}
        />
        <span data-testid="analytics-consent-label">{t(shown ? 'analytics.enabled' : 'analytics.disabled')}</span>
      </label>
    </div>
  );
}
