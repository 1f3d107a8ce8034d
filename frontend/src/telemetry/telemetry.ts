// Page crash reporting and usage breadcrumbs.
//
// Each page (sidebar, floating ball) runs its own crash-report client. The client is started only
// once the user's usage-data setting is known to allow it (consent.ts decides when) and stopped
// when the setting is switched off. While it runs, uncaught errors, unhandled rejections and
// render errors caught by AppErrorBoundary are reported, every report first passing
// scrubTelemetryEvent, and trackAction leaves breadcrumbs that travel with the next report.
// Everything runs on the page's script thread; the client sends in the background.
import * as Sentry from '@sentry/react';
import { scrubTelemetryEvent } from './scrub';

export { scrubTelemetryEvent } from './scrub';

// The pages' own crash-report project (build configuration, see app.config.json).
export const PAGE_CRASH_DSN: string = typeof __PAGE_CRASH_DSN__ === 'string' ? __PAGE_CRASH_DSN__ : '';

// How long shutdownTelemetry waits for pending reports before it closes the client anyway.
const SHUTDOWN_FLUSH_MS = 2000;

let enabled = false;

// Starts the crash-report client. Clears the enabled flag first and sets it once the client runs.
// Further options keep the client's defaults (global error capture, automatic breadcrumbs,
// dedupe, linked causes, one session per page load).
export function initTelemetry(dsn: string, release: string | undefined, environment: string): void {
  enabled = false;
  Sentry.init({
    dsn,
    enabled: true,
    beforeSend: (event) => scrubTelemetryEvent(event),
    release,
    environment,
    tracesSampleRate: 0.1,
  });
  enabled = true;
}

// Whether the client runs (gates trackAction and the sidebar's explicit reports).
export function isTelemetryEnabled(): boolean {
  return enabled;
}

// Stops capturing at once, sends what was already queued, closes the client, then clears the
// flag. Completes at once when no client was started.
export async function shutdownTelemetry(): Promise<void> {
  const client = Sentry.getClient();
  if (client) {
    // Nothing captured from now on may leave the page; what is already queued is still sent.
    client.getOptions().enabled = false;
    try {
      await Sentry.close(SHUTDOWN_FLUSH_MS);
    } catch {
      // A failed flush leaves nothing to do: the client is closed either way.
    }
  }
  enabled = false;
}

// Records one usage breadcrumb while the client runs; does nothing otherwise.
export function trackAction(category: string, action: string, label?: string): void {
  if (!enabled) return;
  const data: Record<string, string> = { action };
  if (label !== undefined) data.label = label;
  Sentry.addBreadcrumb({
    category,
    level: 'info',
    message: label ? `${action}: ${label}` : action,
    data,
  });
}

// Reports an exception with tags while the client runs (the sidebar's server-failure report).
export function reportException(error: Error, tags: Record<string, string>): void {
  if (!enabled) return;
  Sentry.captureException(error, { tags });
}
