// Usage breadcrumbs, the enabled flag and the error boundary, against the real crash-report client.
// Reports go nowhere: the client's DSN points at a closed loopback port.
import { afterEach, describe, expect, it } from 'vitest';
import { render, screen, cleanup } from '@testing-library/react';
import * as Sentry from '@sentry/react';
import type { ErrorEvent } from '@sentry/react';
import {
  initTelemetry,
  isTelemetryEnabled,
  PAGE_CRASH_DSN,
  shutdownTelemetry,
  trackAction,
} from '../../src/telemetry/telemetry';
import { AppErrorBoundary, AppErrorFallback } from '../../src/telemetry/AppErrorBoundary';
import { changeLanguage } from '../../src/i18n';

function breadcrumbs() {
  return Sentry.getIsolationScope().getScopeData().breadcrumbs.map(({ category, level, message, data }) => ({
    category,
    level,
    message,
    data,
  }));
}

afterEach(async () => {
  cleanup();
  await shutdownTelemetry();
  Sentry.getIsolationScope().clearBreadcrumbs();
});

describe('trackAction', () => {
  it('records nothing before the client is started', () => {
    expect(isTelemetryEnabled()).toBe(false);
    trackAction('app', 'launch', 'sidebar');
    expect(breadcrumbs()).toEqual([]);
  });

  it('writes the label into the message only when it is not empty, and into the data whenever given', () => {
    initTelemetry(PAGE_CRASH_DSN, undefined, 'production');
    expect(isTelemetryEnabled()).toBe(true);
    trackAction('ipc', 'server_started');
    trackAction('quick_menu', 'use', '');
    trackAction('ue', 'connection_change', 'connected');
    expect(breadcrumbs().filter((b) => b.category !== 'console')).toEqual([
      { category: 'ipc', level: 'info', message: 'server_started', data: { action: 'server_started' } },
      { category: 'quick_menu', level: 'info', message: 'use', data: { action: 'use', label: '' } },
      {
        category: 'ue',
        level: 'info',
        message: 'connection_change: connected',
        data: { action: 'connection_change', label: 'connected' },
      },
    ]);
  });

  it('stops after shutdown and works again after a new start', async () => {
    initTelemetry(PAGE_CRASH_DSN, undefined, 'production');
    await shutdownTelemetry();
    expect(isTelemetryEnabled()).toBe(false);
    trackAction('app', 'after_shutdown');
    expect(breadcrumbs().map((b) => b.message)).not.toContain('after_shutdown');
    initTelemetry(PAGE_CRASH_DSN, undefined, 'production');
    trackAction('app', 'after_restart');
    expect(breadcrumbs().map((b) => b.message)).toContain('after_restart');
  });

  it('captures nothing more once shutdown has begun, even before the flush has finished', async () => {
    initTelemetry(PAGE_CRASH_DSN, undefined, 'production');
    // What reaches the transport is what would go on the wire.
    const transport = Sentry.getClient()!.getTransport()!;
    const send = transport.send.bind(transport);
    const sent: string[] = [];
    transport.send = (envelope) => {
      sent.push(...[...JSON.stringify(envelope).matchAll(/(before|during)-shutdown/g)].map((m) => m[0]));
      return send(envelope);
    };
    Sentry.captureException(new Error('before-shutdown'));
    const closing = shutdownTelemetry();
    Sentry.captureException(new Error('during-shutdown'));
    await closing;
    expect([...new Set(sent)]).toEqual(['before-shutdown']);
  });

  it('shutdown without a client completes and leaves the flag clear', async () => {
    await shutdownTelemetry();
    expect(isTelemetryEnabled()).toBe(false);
  });
});

describe('AppErrorBoundary', () => {
  function Broken(): never {
    throw new Error('render failed');
  }

  it('shows the fallback instead of its children and reports the error as handled', () => {
    initTelemetry(PAGE_CRASH_DSN, undefined, 'production');
    const sent: ErrorEvent[] = [];
    Sentry.getClient()!.on('beforeSendEvent', (event) => sent.push(event as ErrorEvent));
    const quiet = console.error;
    console.error = () => {};
    try {
      render(
        <AppErrorBoundary>
          <p>sibling</p>
          <Broken />
        </AppErrorBoundary>,
      );
    } finally {
      console.error = quiet;
    }
    expect(screen.getByTestId('app-error-fallback').textContent).toBe('Something went wrong. Please try again.');
    expect(screen.queryByText('sibling')).toBeNull();
    const report = sent.find((e) => e.exception?.values?.some((v) => v.value === 'render failed'));
    expect(report).toBeDefined();
    expect(report!.exception!.values!.at(-1)!.mechanism?.handled).toBe(true);
    // The component stack travels as a linked cause of the reported error.
    expect(report!.exception!.values!.some((v) => v.type === 'React ErrorBoundary Error')).toBe(true);
    expect(report!.environment).toBe('production');
    expect(report!.release).toBeUndefined();
  });

  it.each([
    ['en', 'Something went wrong. Please try again.'],
    ['zh-CN', '出错了，请重试。'],
    ['zh-TW', '發生錯誤，請重試。'],
  ])('words its fallback in the interface language (%s)', async (lng, text) => {
    await changeLanguage(lng);
    try {
      render(<AppErrorFallback />);
      expect(screen.getByTestId('app-error-fallback').textContent).toBe(text);
    } finally {
      await changeLanguage('en');
    }
  });
});
