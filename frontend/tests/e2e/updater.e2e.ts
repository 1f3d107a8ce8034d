// The update window against the fake host: the check at start, the views by phase, the release
// notes (from the release or from the manifest), the download's progress, restart and quit.
import type { BrowserContext, Page } from '@playwright/test';
import { test, expect, pageConfig } from '../harness/fixtures';
import type { FakeHost } from '../harness/fake-host';

const UPDATE = { available: true, version: '0.2.0', currentVersion: '0.1.0', body: null as string | null };
const NO_UPDATE = { available: false, version: null, currentVersion: '0.1.0', body: null };

// Answers the release-manifest addresses: a status, or a JSON body with status 200.
async function serveManifests(context: BrowserContext, answers: Array<number | object>): Promise<string[]> {
  const asked: string[] = [];
  await context.route(/\.invalid\/.*latest\.json$/, (route) => {
    const url = route.request().url();
    asked.push(url);
    const i = pageConfig.releaseEndpoints.indexOf(url);
    const a = answers[i] ?? 404;
    const headers = { 'access-control-allow-origin': '*' };
    return typeof a === 'number'
      ? route.fulfill({ status: a, headers, body: 'no' })
      : route.fulfill({ status: 200, headers, contentType: 'application/json', body: JSON.stringify(a) });
  });
  return asked;
}

// A download the test steps through: each `next()` lets the handler send its next message; the
// command ends after the last one with `outcome`.
function scriptedDownload(host: FakeHost, messages: unknown[], outcome: { error?: string } = {}) {
  const gates: Array<() => void> = [];
  let opened = 0;
  host.handle('download_and_install_update', async (args, ctx) => {
    const channel = ctx.channel(args.onEvent);
    for (const m of messages) {
      await new Promise<void>((r) => gates.push(r));
      await channel.send(m);
    }
    await new Promise<void>((r) => gates.push(r));
    if (outcome.error) throw new Error(outcome.error);
    return null;
  });
  return {
    async next() {
      await expect.poll(() => gates.length > opened).toBe(true);
      gates[opened++]();
    },
  };
}

const started = (contentLength: number | null) => ({ event: 'Started', data: { contentLength } });
const chunk = (chunkLength: number) => ({ event: 'Progress', data: { chunkLength } });
const finished = { event: 'Finished' };

async function openConfirm(openPage: (n: 'updater', q?: string) => Promise<Page>, query = '') {
  const page = await openPage('updater', query);
  await expect(page.getByTestId('updater-view')).toHaveAttribute('data-phase', 'confirm');
  return page;
}

test('the page checks for the update itself at start and shows both versions', async ({ openPage, host, problems }) => {
  const page = await openConfirm(openPage);
  expect(host.callsOf('check_for_update')).toHaveLength(1);
  await expect(page.getByTestId('updater-current-version')).toHaveText('Current: v0.1.0');
  await expect(page.getByTestId('updater-new-version')).toHaveText('Latest: v0.2.0');
  // No notes anywhere: no notes panel.
  await expect(page.getByTestId('updater-notes')).toHaveCount(0);
  expect(problems).toEqual({ errors: [], violations: [] });
});

test('a page loaded in a hidden window checks only once the window is shown', async ({ context, openPage, host }) => {
  // As the update window at start: loaded, but not shown.
  await context.addInitScript(() => {
    let state: DocumentVisibilityState = 'hidden';
    Object.defineProperty(document, 'visibilityState', { get: () => state });
    (window as unknown as { __show: () => void }).__show = () => {
      state = 'visible';
      document.dispatchEvent(new Event('visibilitychange'));
    };
  });
  const page = await openPage('updater');
  await expect.poll(() => host.isListening('updater', 'update-available')).toBe(true);
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  expect(host.callsOf('check_for_update')).toHaveLength(0);
  await page.evaluate(() => (window as unknown as { __show: () => void }).__show());
  await expect(page.getByTestId('updater-view')).toHaveAttribute('data-phase', 'confirm');
  // Shown again: no second check of its own.
  await page.evaluate(() => (window as unknown as { __show: () => void }).__show());
  expect(host.callsOf('check_for_update')).toHaveLength(1);
});

test('with no update reported the waiting view offers quit; a later announcement shows the update', async ({ openPage, host }) => {
  host.handle('check_for_update', () => NO_UPDATE);
  const page = await openPage('updater');
  await host.answered('check_for_update', page);
  const view = page.getByTestId('updater-view');
  await expect(view).toHaveAttribute('data-phase', 'none');
  await expect(page.getByTestId('updater-spinner')).toBeVisible();
  await page.getByTestId('updater-quit').click();
  await expect.poll(() => host.callsOf('plugin:process|exit')).toEqual([{ window: 'updater', cmd: 'plugin:process|exit', args: { code: 0 } }]);

  host.handle('check_for_update', () => UPDATE);
  await expect.poll(() => host.isListening('updater', 'update-available')).toBe(true);
  await host.emit('update-available');
  await expect(view).toHaveAttribute('data-phase', 'confirm');
});

test('release notes: summary, toggled details with headings, items and paragraphs', async ({ openPage, host }) => {
  host.handle('check_for_update', () => ({ ...UPDATE, body: ' Faster start \n\n### Fixes\n- one\n* two\n\nplain line' }));
  const page = await openConfirm(openPage);
  await expect(page.getByTestId('updater-notes-summary')).toHaveText('Faster start');
  await expect(page.getByTestId('updater-notes-details')).toHaveCount(0);
  await page.getByTestId('updater-notes-toggle').click();
  const details = page.getByTestId('updater-notes-details');
  await expect(details.locator('h4')).toHaveText(['Fixes']);
  await expect(details.locator('li')).toHaveText(['one', 'two']);
  await expect(details.locator('p')).toHaveText(['plain line']);
  await page.getByTestId('updater-notes-toggle').click();
  await expect(details).toHaveCount(0);
});

test('notes of one line have no toggle; a blank first line shows no panel', async ({ openPage, host }) => {
  host.handle('check_for_update', () => ({ ...UPDATE, body: 'Only line' }));
  let page = await openConfirm(openPage);
  await expect(page.getByTestId('updater-notes-summary')).toHaveText('Only line');
  await expect(page.getByTestId('updater-notes-toggle')).toHaveCount(0);
  await page.close();
  host.handle('check_for_update', () => ({ ...UPDATE, body: '   \nSecond line' }));
  page = await openConfirm(openPage);
  await expect(page.getByTestId('updater-notes')).toHaveCount(0);
});

test('localized notes from the manifest: an error status is skipped, the page language chosen', async ({ context, openPage }) => {
  const asked = await serveManifests(context, [503, { localized_notes: { en: 'English notes', zh: '中文说明' } }, { localized_notes: { en: 'third' } }]);
  const page = await openConfirm(openPage, '?lng=zh-CN');
  await expect(page.getByTestId('updater-notes-summary')).toHaveText('中文说明');
  expect(asked).toEqual(pageConfig.releaseEndpoints.slice(0, 2));
});

test('a manifest without localized notes ends the search and the release body stays', async ({ context, openPage, host }) => {
  host.handle('check_for_update', () => ({ ...UPDATE, body: 'From the release' }));
  const asked = await serveManifests(context, [{ version: '0.2.0' }, { localized_notes: { en: 'never' } }]);
  const page = await openConfirm(openPage);
  await expect.poll(() => asked.length).toBe(1);
  await expect(page.getByTestId('updater-notes-summary')).toHaveText('From the release');
});

test('progress of three chunks with a known size, then install and a restart 1 s later', async ({ context, openPage, host }) => {
  await context.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
  const dl = scriptedDownload(host, [started(3072), chunk(1024), chunk(1024), chunk(1024), finished]);
  const page = await openConfirm(openPage);
  // From here on, time moves only when the test moves it.
  await context.clock.pauseAt(new Date('2026-01-01T00:01:00Z'));
  await page.getByTestId('updater-update-now').click();
  const view = page.getByTestId('updater-view');
  await expect(view).toHaveAttribute('data-phase', 'downloading');
  await expect(page.getByText('Updating to v0.2.0...')).toBeVisible();
  const text = page.getByTestId('updater-progress-text');
  const bar = page.getByTestId('updater-progress-bar');
  await expect(text).toHaveText('Downloading...');
  await dl.next();
  await expect(text).toHaveText('0 B / 3 KB (0%)');
  for (const [shown, pct] of [['1 KB / 3 KB (33%)', 33], ['2 KB / 3 KB (67%)', 67], ['3 KB / 3 KB (100%)', 100]] as const) {
    await dl.next();
    await expect(text).toHaveText(shown);
    await expect(bar).toHaveAttribute('style', `width: ${pct}%;`);
  }
  await dl.next();
  await expect(view).toHaveAttribute('data-phase', 'installing');
  // The command returns; the harness's "answered" needs one page timer turn, so time moves a
  // millisecond at a time until it has seen the reply.
  let replied = false;
  void host.answered('download_and_install_update', page).then(() => (replied = true));
  await dl.next();
  while (!replied) await context.clock.runFor(1);
  await context.clock.runFor(990);
  expect(host.callsOf('plugin:process|restart')).toEqual([]);
  await context.clock.runFor(20);
  await expect.poll(() => host.callsOf('plugin:process|restart').length).toBe(1);
});

test('a size-less download shows "Downloading..." over an empty bar until it finishes', async ({ openPage, host }) => {
  const dl = scriptedDownload(host, [started(null), chunk(500), chunk(500), chunk(500), finished]);
  const page = await openConfirm(openPage);
  await page.getByTestId('updater-update-now').click();
  const text = page.getByTestId('updater-progress-text');
  const bar = page.getByTestId('updater-progress-bar');
  for (let i = 0; i < 4; i++) {
    await dl.next();
    await expect(text).toHaveText('Downloading...');
    await expect(bar).toHaveAttribute('style', 'width: 0%;');
  }
  await dl.next();
  await expect(page.getByTestId('updater-view')).toHaveAttribute('data-phase', 'installing');
});

test('a failed download shows its error; retry checks again, and a size-less retry forgets the old size', async ({ openPage, host }) => {
  let dl = scriptedDownload(host, [started(2048), chunk(1024)], { error: '签名校验失败' });
  const page = await openConfirm(openPage);
  await page.getByTestId('updater-update-now').click();
  await dl.next();
  await dl.next();
  await expect(page.getByTestId('updater-progress-text')).toHaveText('1 KB / 2 KB (50%)');
  await dl.next();
  const view = page.getByTestId('updater-view');
  await expect(view).toHaveAttribute('data-phase', 'error');
  await expect(page.getByTestId('updater-error-text')).toHaveText('签名校验失败');

  dl = scriptedDownload(host, [started(null), chunk(100)]);
  await page.getByTestId('updater-retry').click();
  await expect(view).toHaveAttribute('data-phase', 'confirm');
  expect(host.callsOf('check_for_update')).toHaveLength(2);
  await page.getByTestId('updater-update-now').click();
  await dl.next();
  await dl.next();
  await expect(page.getByTestId('updater-progress-text')).toHaveText('Downloading...');
});

test('a failed check shows the error view, whose quit ends the program', async ({ openPage, host }) => {
  host.handle('check_for_update', () => {
    throw new Error('网络请求失败: timeout');
  });
  const page = await openPage('updater');
  await expect(page.getByTestId('updater-view')).toHaveAttribute('data-phase', 'error');
  await expect(page.getByTestId('updater-error-text')).toHaveText('网络请求失败: timeout');
  await page.getByTestId('updater-quit').click();
  await expect.poll(() => host.callsOf('plugin:process|exit').length).toBe(1);
});

test('the header drags the window; the notes and the buttons do not', async ({ openPage, host }) => {
  host.handle('check_for_update', () => ({ ...UPDATE, body: 'Notes' }));
  const page = await openConfirm(openPage);
  await page.getByTestId('updater-title').dispatchEvent('mousedown', { button: 0 });
  await expect.poll(() => host.callsOf('plugin:window|start_dragging').length).toBe(1);
  await page.getByTestId('updater-notes-summary').dispatchEvent('mousedown', { button: 0 });
  await page.getByTestId('updater-update-now').dispatchEvent('mousedown', { button: 0 });
  await page.getByTestId('updater-title').dispatchEvent('mousedown', { button: 2 });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  expect(host.callsOf('plugin:window|start_dragging')).toHaveLength(1);
});
