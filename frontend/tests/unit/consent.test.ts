// When the page's crash-report client starts, driven through a host object in the page.
// Each test loads the modules afresh: a page runs this start-up once, with no earlier subscriber.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { HostObject } from '../../src/shell/bridge';

type Consent = typeof import('../../src/telemetry/consent');
type Telemetry = typeof import('../../src/telemetry/telemetry');
let startPageTelemetry: Consent['startPageTelemetry'];
let setUsageDataConsent: Consent['setUsageDataConsent'];
let ANALYTICS_CHANGED_EVENT: string;
let isTelemetryEnabled: Telemetry['isTelemetryEnabled'];
let shutdownTelemetry: Telemetry['shutdownTelemetry'];

let sent: Array<{ id: number; cmd: string; args: Record<string, unknown> }>;
let host: HostObject;

const flush = () => new Promise((r) => setTimeout(r, 0));
const reply = (cmd: string, body: object) => {
  const call = sent.find((m) => m.cmd === cmd)!;
  host.receive!({ kind: 'reply', id: call.id, ...body });
};
const event = (payload: unknown) => host.receive!({ kind: 'event', event: ANALYTICS_CHANGED_EVENT, payload });

beforeEach(async () => {
  sent = [];
  host = { label: 'sidebar', post: (m) => sent.push(JSON.parse(m)), receive: null };
  window.__DROVELITH_HOST__ = host;
  vi.resetModules();
  ({ startPageTelemetry, setUsageDataConsent, ANALYTICS_CHANGED_EVENT } = await import('../../src/telemetry/consent'));
  ({ isTelemetryEnabled, shutdownTelemetry } = await import('../../src/telemetry/telemetry'));
});

afterEach(async () => {
  await shutdownTelemetry();
  delete window.__DROVELITH_HOST__;
});

describe('startPageTelemetry', () => {
  it('subscribes before it reads the setting, and starts only on true', async () => {
    const started = startPageTelemetry('sidebar');
    expect(sent.map((m) => m.cmd)).toEqual(['plugin:event|listen']);
    reply('plugin:event|listen', { ok: true });
    await flush();
    expect(sent.map((m) => m.cmd)).toEqual(['plugin:event|listen', 'get_analytics_enabled']);
    expect(isTelemetryEnabled()).toBe(false);
    reply('get_analytics_enabled', { ok: true, value: true });
    await started;
    expect(isTelemetryEnabled()).toBe(true);
  });

  it.each([
    ['false', { ok: true, value: false }],
    ['a failed read', { ok: false, error: '配置格式错误: bad' }],
    ['a non-boolean answer', { ok: true, value: 'yes' }],
  ])('stays off on %s', async (_name, answer) => {
    const started = startPageTelemetry('floatingball');
    reply('plugin:event|listen', { ok: true });
    await flush();
    reply('get_analytics_enabled', answer);
    await started;
    expect(isTelemetryEnabled()).toBe(false);
  });

  it('lets a change announced during the read win over the read', async () => {
    const started = startPageTelemetry('sidebar');
    reply('plugin:event|listen', { ok: true });
    await flush();
    event(false);
    reply('get_analytics_enabled', { ok: true, value: true });
    await started;
    expect(isTelemetryEnabled()).toBe(false);
    event(true);
    await flush();
    expect(isTelemetryEnabled()).toBe(true);
  });

  it('applies quick changes in order, ending in the last one', async () => {
    const started = startPageTelemetry('sidebar');
    reply('plugin:event|listen', { ok: true });
    await flush();
    reply('get_analytics_enabled', { ok: true, value: true });
    await started;
    event(false);
    event(true);
    event(false);
    event(true);
    await flush();
    await flush();
    expect(isTelemetryEnabled()).toBe(true);
  });
});

describe('setUsageDataConsent', () => {
  it('applies the setting here and announces it to the other pages', async () => {
    const on = setUsageDataConsent(true);
    await flush();
    expect(isTelemetryEnabled()).toBe(true);
    expect(sent.at(-1)).toMatchObject({ cmd: 'plugin:event|emit', args: { event: ANALYTICS_CHANGED_EVENT, payload: true } });
    reply('plugin:event|emit', { ok: true });
    await on;
    const off = setUsageDataConsent(false);
    await flush();
    await flush();
    const emitOff = sent.filter((m) => m.cmd === 'plugin:event|emit').at(-1)!;
    expect(emitOff.args.payload).toBe(false);
    host.receive!({ kind: 'reply', id: emitOff.id, ok: true });
    await off;
    expect(isTelemetryEnabled()).toBe(false);
  });
});
