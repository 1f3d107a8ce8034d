// The usage-data switch: read once, and changed only once the back end has saved the new value.
import { useCallback, useEffect, useState } from 'react';
import { setUsageDataConsent } from '../../../telemetry/consent';
import { getAnalyticsEnabled, setAnalyticsEnabled } from '../api';

export function useAnalyticsSetting(): { enabled: boolean; loading: boolean; setEnabled(on: boolean): Promise<void> } {
  const [enabled, setEnabledState] = useState(true);
  const [loading, setLoading] = useState(true);
  useEffect(() => {
    let running = true;
    getAnalyticsEnabled()
      .then((on) => running && setEnabledState(on !== false))
      .catch(() => running && setEnabledState(true))
      .finally(() => running && setLoading(false));
    return () => {
      running = false;
    };
  }, []);
  const setEnabled = useCallback(async (on: boolean) => {
    try {
      await setAnalyticsEnabled(on);
    } catch (e) {
      console.error('[useAnalyticsSetting] Failed to save the usage-data setting:', e);
      return;
    }
    setEnabledState(on);
    await setUsageDataConsent(on);
  }, []);
  return { enabled, loading, setEnabled };
}
