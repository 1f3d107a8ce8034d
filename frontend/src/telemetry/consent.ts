// When the page's crash-report client may run: only while the user's usage-data setting allows it.
//
// At page start the setting is read with `get_analytics_enabled` before anything is started, so no
// report or session leaves the page before the answer, nor when it is false or cannot be read.
// A page that changes the setting (About page, first-run wizard) calls setUsageDataConsent after
// `set_analytics_enabled` succeeded: it starts or stops its own client and tells the other pages
// through the page event ANALYTICS_CHANGED_EVENT, so every page follows the setting at once.
import { emit, invoke, listen } from '../shell';
import { initTelemetry, isTelemetryEnabled, PAGE_CRASH_DSN, shutdownTelemetry, trackAction } from './telemetry';

export const ANALYTICS_CHANGED_EVENT = 'analytics-enabled-changed';

// Changes of the setting are applied one after the other, each to the latest wish: a stop that is
// still flushing when a start arrives is followed by that start, never the other way round.
let wanted = false;
let applying: Promise<void> = Promise.resolve();

function follow(on: boolean): Promise<void> {
  wanted = on;
  applying = applying.then(async () => {
    if (wanted && !isTelemetryEnabled()) initTelemetry(PAGE_CRASH_DSN, undefined, 'production');
    else if (!wanted && isTelemetryEnabled()) await shutdownTelemetry();
  });
  return applying;
}

// Starts crash reporting for `page` if the setting allows it, then follows later changes.
// Resolves once the setting has been read (or the read failed, which counts as "off").
export async function startPageTelemetry(page: 'sidebar' | 'floatingball'): Promise<void> {
  let decidedByEvent = false;
  try {
    await listen<boolean>(ANALYTICS_CHANGED_EVENT, (on) => {
      decidedByEvent = true;
      void follow(on === true);
    });
  } catch (e) {
    console.error('[telemetry] Failed to subscribe to events:', e);
  }
  let allowed = false;
  try {
    allowed = (await invoke('get_analytics_enabled')) === true;
  } catch (e) {
    console.warn('[telemetry] Failed to read the usage-data setting, crash reporting stays off:', e);
  }
  // A change announced while the read was outstanding is newer than the read's answer.
  if (decidedByEvent || !allowed) return;
  await follow(true);
  trackAction('app', 'launch', page);
}

// Applies a usage-data setting that was just saved, here and in the other pages.
export async function setUsageDataConsent(enabled: boolean): Promise<void> {
  await follow(enabled);
  try {
    await emit(ANALYTICS_CHANGED_EVENT, enabled);
  } catch (e) {
    console.error('[telemetry] Failed to tell the other pages about the usage-data setting:', e);
  }
}
