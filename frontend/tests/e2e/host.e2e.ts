// The fake host keeps the shell's rules: shell commands only as granted, events only to listeners,
// channels to their page; and the harness's clock and mock copilot behave as the tests rely on.
import type { Page } from '@playwright/test';
import { test, expect } from '../harness/fixtures';
import { GRANTED_SHELL_COMMANDS } from '../harness/grants';

type Reply = { ok: boolean; value?: unknown; error?: string };

// Posts one invoke message the way the page's bridge does and returns the host's reply.
async function rawInvoke(page: Page, cmd: string, args: Record<string, unknown> = {}): Promise<Reply> {
  return page.evaluate(
    ([c, a]) =>
      new Promise<Reply>((resolve) => {
        const host = window.__DROVELITH_HOST__!;
        const id = 900_000 + Math.floor(Math.random() * 99_999);
        const previous = host.receive;
        host.receive = (raw) => {
          const m = typeof raw === 'string' ? JSON.parse(raw) : raw;
          if (m.kind === 'reply' && m.id === id) {
            host.receive = previous;
            resolve(m);
          } else previous?.(raw);
        };
        host.post(JSON.stringify({ kind: 'invoke', id, cmd: c, args: a }));
      }),
    [cmd, args] as const,
  );
}

test('the grant table holds the 121 shell commands of the capability', () => {
  expect(GRANTED_SHELL_COMMANDS.size).toBe(121);
});

test('shell commands outside the grant are refused, granted ones and application commands are carried out', async ({ openPage, host }) => {
  host.handle('get_dock_state', () => ({ enabled: false, width: 480, side: 'right' }));
  const ball = await openPage('floatingball');
  const updater = await openPage('updater');
  const cases: Array<[Page, string, Record<string, unknown>, boolean]> = [
    [ball, 'plugin:window|start_dragging', { label: 'floatingball' }, true],
    [ball, 'plugin:window|set_size', { label: 'floatingball' }, false],
    [updater, 'plugin:window|hide', { label: 'updater' }, false],
    [ball, 'plugin:opener|open_url', { url: 'https://example.invalid/' }, true],
    [ball, 'plugin:opener|open_url', { url: 'file:///etc/passwd' }, false],
    [ball, 'plugin:opener|open_path', { path: '/tmp' }, false],
    [updater, 'plugin:store|get', { path: 'floatingball.json', key: 'x' }, false],
    [updater, 'plugin:global-shortcut|register', { shortcut: 'Ctrl+Shift+S' }, false],
    [updater, 'plugin:process|exit', { code: 0 }, true],
    [updater, 'get_dock_state', {}, true],
  ];
  for (const [page, cmd, args, allowed] of cases) {
    const reply = await rawInvoke(page, cmd, args);
    expect(reply.ok, cmd).toBe(allowed);
    if (!allowed) expect(reply.error).toContain('not allowed');
  }
  expect(host.callsOf('get_dock_state')).toEqual([{ window: 'updater', cmd: 'get_dock_state', args: {} }]);
  const unknown = await rawInvoke(updater, 'no_such_command');
  expect(unknown).toMatchObject({ ok: false, error: 'Unknown command: no_such_command' });
});

test('events reach only pages that listen; a page emit reaches every listener; channels reach their page', async ({ openPage, host }) => {
  const ball = await openPage('floatingball');
  const updater = await openPage('updater');
  await host.answered('get_analytics_enabled', ball);
  expect(host.isListening('floatingball', 'analytics-enabled-changed')).toBe(true);
  expect(host.isListening('updater', 'analytics-enabled-changed')).toBe(false);

  // Count what each page receives by wrapping its receiver.
  const tap = (page: Page) =>
    page.evaluate(() => {
      const host = window.__DROVELITH_HOST__!;
      const seen: unknown[] = ((window as any).__seen = []); // eslint-disable-line @typescript-eslint/no-explicit-any
      const previous = host.receive;
      host.receive = (raw) => {
        const m = typeof raw === 'string' ? JSON.parse(raw) : raw;
        if (m.kind !== 'reply') seen.push(m);
        previous?.(raw);
      };
    });
  await tap(ball);
  await tap(updater);
  const seen = (page: Page) => page.evaluate(() => (window as any).__seen); // eslint-disable-line @typescript-eslint/no-explicit-any

  await host.emit('ipc-server-status', { started: true, error: null });
  expect(await seen(ball)).toEqual([]);
  await rawInvoke(updater, 'plugin:event|listen', { event: 'update-available' });
  await rawInvoke(ball, 'plugin:event|emit', { event: 'update-available', payload: null });
  expect(await seen(updater)).toEqual([{ kind: 'event', event: 'update-available', payload: null }]);
  expect(await seen(ball)).toEqual([]);
  expect(host.emitted).toEqual([{ window: 'floatingball', event: 'update-available', payload: null }]);

  // Window events go to their own window's page only, even when another page listens to the name.
  await rawInvoke(ball, 'plugin:event|listen', { event: 'window:moved' });
  await rawInvoke(updater, 'plugin:event|listen', { event: 'window:moved' });
  await host.windowEvent('floatingball', 'window:moved', { x: 1850, y: 400 });
  expect(await seen(ball)).toEqual([{ kind: 'event', event: 'window:moved', payload: { x: 1850, y: 400 } }]);
  expect((await seen(updater)).filter((m: { event?: string }) => m.event === 'window:moved')).toEqual([]);

  host.handle('download_and_install_update', async (args, ctx) => {
    await ctx.channel(args.onEvent).send({ event: 'Started', data: { contentLength: null } });
    throw new Error('没有待安装的更新');
  });
  const reply = await rawInvoke(updater, 'download_and_install_update', { onEvent: '__CHANNEL__:77' });
  expect(reply).toMatchObject({ ok: false, error: '没有待安装的更新' });
  expect((await seen(updater)).at(-1)).toEqual({ kind: 'channel', id: 77, message: { event: 'Started', data: { contentLength: null } } });
});

test('page timers run on the test clock, not on wall time', async ({ context, openPage, host }) => {
  await context.clock.install({ time: new Date('2025-01-01T00:00:00Z') });
  host.handle('retract_dock', () => null);
  const ball = await openPage('floatingball');
  // From here on, time moves only when the test moves it.
  await context.clock.pauseAt(new Date('2025-01-01T00:01:00Z'));
  await ball.evaluate(() => {
    setTimeout(() => window.__DROVELITH_HOST__!.post(JSON.stringify({ kind: 'invoke', id: 999_999, cmd: 'retract_dock', args: { edge: 'right' } })), 600);
  });
  await context.clock.runFor(599);
  expect(host.callsOf('retract_dock')).toEqual([]);
  await context.clock.runFor(1);
  await expect.poll(() => host.callsOf('retract_dock').length).toBe(1);
});

test('the sidebar may stream a run from the loopback copilot; the update page may not reach it', async ({ openPage, copilot, problems }) => {
  const sidebar = await openPage('sidebar');
  const events = await sidebar.evaluate(async (url) => {
    const res = await fetch(url, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ method: 'agent/run', params: {}, body: { threadId: 't-9', messages: [{ id: 'm1', role: 'user', content: 'hi' }] } }),
    });
    const text = await res.text();
    return text.split('\n\n').filter(Boolean).map((block) => JSON.parse(block.replace(/^data: /, '')).type);
  }, `${copilot.origin}/copilot`);
  expect(events).toEqual(['RUN_STARTED', 'TEXT_MESSAGE_START', 'TEXT_MESSAGE_CONTENT', 'TEXT_MESSAGE_END', 'RUN_FINISHED']);
  const runs = () => copilot.requests.filter((r) => r.body?.body?.threadId === 't-9');
  expect(runs()).toMatchObject([{ path: '/copilot', body: { method: 'agent/run', body: { threadId: 't-9' } } }]);
  const updater = await openPage('updater');
  // Marked, since the sidebar's own chat keeps talking to the same service meanwhile.
  const blocked = await updater.evaluate(
    (url) => fetch(url).then(() => 'reached', () => 'blocked'),
    `${copilot.origin}/copilot/info?from=updater`,
  );
  expect(blocked).toBe('blocked');
  await expect.poll(() => problems.violations.length).toBe(1);
  expect(problems.violations[0]).toContain('connect-src');
  expect(copilot.requests.filter((r) => r.url.includes('from=updater'))).toHaveLength(0);
});
