// Crash reporting follows the usage-data setting: nothing leaves a page before the setting has been
// read, nor while it is off; reports and sessions arrive at the loopback ingest only while it is on.
// Absence is shown against a later report that does arrive, never by waiting.
import type { Page } from '@playwright/test';
import { test, expect } from '../harness/fixtures';

const CHANGED = 'analytics-enabled-changed';

// An uncaught error thrown from a timer, as page code would throw one.
async function throwIn(page: Page, text: string): Promise<void> {
  await page.evaluate((t) => new Promise<void>((r) => setTimeout(() => { setTimeout(r, 0); throw new Error(t); }, 0)), text);
}

function errorTexts(events: any[]): string[] { // eslint-disable-line @typescript-eslint/no-explicit-any
  return events.flatMap((e) => (e.exception?.values ?? []).map((v: { value: string }) => v.value));
}

test('no report leaves the sidebar before the setting is read, nor while it is off', async ({ openPage, host, ingest }) => {
  const held = host.hold('get_analytics_enabled');
  const page = await openPage('sidebar');
  await held.called;
  await throwIn(page, 'thrown-before-the-answer');
  held.resolve(false);
  await host.answered('get_analytics_enabled', page);
  await throwIn(page, 'thrown-while-off');

  await host.emit(CHANGED, true);
  await throwIn(page, 'thrown-while-on');
  await ingest.waitForError('thrown-while-on');
  expect(errorTexts(ingest.events())).toEqual(['thrown-while-on']);
  expect(ingest.envelopes.every((e) => e.items.every((i) => i.type === 'event'))).toBe(true);
});

test('a setting that cannot be read keeps reporting off', async ({ openPage, host, ingest }) => {
  host.handle('get_analytics_enabled', () => {
    throw new Error('配置格式错误: expected value at line 1 column 1');
  });
  const page = await openPage('floatingball');
  await host.answered('get_analytics_enabled', page);
  await throwIn(page, 'thrown-after-failed-read');
  await host.emit(CHANGED, true);
  await throwIn(page, 'thrown-after-consent');
  await ingest.waitForError('thrown-after-consent');
  expect(errorTexts(ingest.events())).toEqual(['thrown-after-consent']);
});

test('with the setting on, a page reports errors with its launch breadcrumb, as production and without release', async ({ openPage, host, ingest, problems }) => {
  host.handle('get_analytics_enabled', () => true);
  const page = await openPage('sidebar');
  await host.answered('get_analytics_enabled', page);
  await throwIn(page, 'sidebar-failure');
  const event = await ingest.waitForError('sidebar-failure');
  expect(event.environment).toBe('production');
  expect(event.release).toBeUndefined();
  const launch = event.breadcrumbs.find((b: { category: string }) => b.category === 'app');
  expect(launch).toMatchObject({ category: 'app', level: 'info', message: 'launch: sidebar', data: { action: 'launch', label: 'sidebar' } });
  expect(event.request.url).toMatch(/\/sidebar\.html$/);
  // The page's policy lets the report through to the configured host and nowhere else.
  expect(problems.violations).toEqual([]);
});

test('switching the setting off stops every page, switching it on starts them again', async ({ openPage, host, ingest }) => {
  host.handle('get_analytics_enabled', () => true);
  const sidebar = await openPage('sidebar');
  const ball = await openPage('floatingball');
  await host.answered('get_analytics_enabled', sidebar);
  await host.answered('get_analytics_enabled', ball);
  await throwIn(ball, 'ball-before-off');
  await ingest.waitForError('ball-before-off');

  await host.emit(CHANGED, false);
  await throwIn(sidebar, 'sidebar-while-off');
  await throwIn(ball, 'ball-while-off');

  await host.emit(CHANGED, true);
  await throwIn(ball, 'ball-after-on');
  await throwIn(sidebar, 'sidebar-after-on');
  await ingest.waitForError('ball-after-on');
  await ingest.waitForError('sidebar-after-on');
  expect(errorTexts(ingest.events()).sort()).toEqual(['ball-after-on', 'ball-before-off', 'sidebar-after-on']);
});
