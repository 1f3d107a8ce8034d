// The pages served by the back end's browser shell (the embedded table over loopback HTTP, the
// host object over a WebSocket): each loads under its own security policy without a violation and
// reaches the back end through invoke, events and a channel. Needs the program built
// (build/default or build/asan, or DROVELITH_BROWSER_SHELL naming the binary); skipped otherwise.
import { test as base, expect, type Page } from '@playwright/test';
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const BINARY =
  process.env.DROVELITH_BROWSER_SHELL ??
  ['default', 'asan']
    .map((preset) => join(ROOT, 'build', preset, 'shell', 'drovelith-browser-shell'))
    .find((p) => existsSync(p));

interface Shell {
  origin: string;
  pages: Record<'sidebar' | 'floatingball' | 'updater', string>;
}

type Reply = { ok: boolean; value?: unknown; error?: string };

const test = base.extend<{ problems: string[] }, { shell: Shell }>({
  shell: [
    async ({}, use) => {
      const child: ChildProcessWithoutNullStreams = spawn(BINARY!, ['--test-commands']);
      const line = await new Promise<string>((resolve, reject) => {
        createInterface({ input: child.stdout }).once('line', resolve);
        child.once('exit', (code) => reject(new Error(`drovelith-browser-shell exited with ${code}`)));
      });
      await use(JSON.parse(line) as Shell);
      child.stdin.end();
      await new Promise((resolve) => child.once('exit', resolve));
    },
    { scope: 'worker' },
  ],
  problems: async ({ context }, use) => {
    const problems: string[] = [];
    await context.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) =>
        console.error(`[csp-violation] ${e.violatedDirective} ${e.blockedURI}`),
      );
    });
    context.on('page', (p) => {
      p.on('pageerror', (e) => problems.push(`${p.url()}: ${e.message}`));
      p.on('console', (m) => {
        if (m.text().startsWith('[csp-violation]') || m.text().includes('Content Security Policy')) problems.push(m.text());
      });
    });
    await use(problems);
  },
});

test.skip(!BINARY, 'drovelith-browser-shell is not built (cmake --build --preset default --target drovelith-browser-shell)');

// Sends one invoke through the page's host object and resolves with the host's reply. The first
// call wraps the page's receiver so that every host message is also kept in window.__seen.
function rawInvoke(page: Page, cmd: string, args: Record<string, unknown> = {}): Promise<Reply> {
  return page.evaluate(
    ([c, a]) =>
      new Promise<Reply>((resolve) => {
        type Tap = { __seen: Array<{ kind: string; id?: number }>; __waiters: Map<number, (r: Reply) => void>; __next: number };
        const host = window.__DROVELITH_HOST__!;
        const w = window as unknown as Partial<Tap>;
        if (!w.__seen) {
          const tap = w as Tap;
          tap.__seen = [];
          tap.__waiters = new Map();
          tap.__next = 800_000;
          const previous = host.receive;
          host.receive = (raw) => {
            const m = typeof raw === 'string' ? JSON.parse(raw) : raw;
            const waiter = m.kind === 'reply' ? tap.__waiters.get(m.id) : undefined;
            if (waiter) {
              tap.__waiters.delete(m.id);
              waiter(m);
              return;
            }
            tap.__seen.push(m);
            previous?.(raw);
          };
        }
        const tap = w as Tap;
        const id = ++tap.__next;
        tap.__waiters.set(id, resolve);
        host.post(JSON.stringify({ kind: 'invoke', id, cmd: c, args: a }));
      }),
    [cmd, args] as const,
  );
}

async function seen(page: Page, kind: string): Promise<unknown[]> {
  return page.evaluate(
    (k) => ((window as unknown as { __seen?: Array<{ kind: string }> }).__seen ?? []).filter((m) => m.kind === k),
    kind,
  );
}

test('the three pages load from the browser shell and reach the back end', async ({ context, shell, problems }) => {
  const pages: Record<string, Page> = {};
  for (const label of ['updater', 'floatingball', 'sidebar'] as const) {
    const page = await context.newPage();
    const response = await page.goto(shell.pages[label]);
    expect(response?.status()).toBe(200);
    expect(response?.headers()['content-security-policy']).toContain("script-src 'self'");
    await expect(page.locator('#root > *').first()).toBeVisible();
    expect(await page.evaluate(() => window.__DROVELITH_HOST__?.label)).toBe(label);
    pages[label] = page;

    const echo = await rawInvoke(page, 'e2e_echo', { a: 1 });
    expect(echo).toMatchObject({ ok: true, value: { window: label, args: { a: 1 } } });
    const refused = await rawInvoke(page, 'plugin:window|hide', { label });
    expect(refused.ok).toBe(false);
    expect(refused.error).toContain('not allowed');
    expect(await rawInvoke(page, 'plugin:opener|open_url', { url: 'file:///etc/passwd' })).toMatchObject({ ok: false });
    expect(await rawInvoke(page, 'plugin:app|version')).toMatchObject({ ok: true, value: '0.1.0' });
  }

  // A channel's messages arrive in order, before the command's reply.
  const streamed = await rawInvoke(pages.updater, 'e2e_stream', { onEvent: '__CHANNEL__:77', count: 20 });
  expect(streamed).toMatchObject({ ok: true, value: 20 });
  const channel = (await seen(pages.updater, 'channel')) as Array<{ id: number; message: { n: number } }>;
  expect(channel.filter((m) => m.id === 77).map((m) => m.message.n)).toEqual([...Array(20).keys()]);

  // Events reach the pages that listen: to all, or to one window.
  for (const label of ['floatingball', 'sidebar'] as const) {
    expect(await rawInvoke(pages[label], 'plugin:event|listen', { event: 'e2e-ping' })).toMatchObject({ ok: true });
  }
  await rawInvoke(pages.updater, 'e2e_emit', { event: 'e2e-ping', payload: 'all' });
  await rawInvoke(pages.updater, 'e2e_emit', { event: 'e2e-ping', payload: 'ball', target: 'floatingball' });
  await expect
    .poll(async () => ((await seen(pages.floatingball, 'event')) as Array<{ payload: string }>).map((m) => m.payload))
    .toEqual(['all', 'ball']);
  await expect
    .poll(async () => ((await seen(pages.sidebar, 'event')) as Array<{ payload: string }>).map((m) => m.payload))
    .toEqual(['all']);
  expect(await seen(pages.updater, 'event')).toEqual([]);

  expect(problems).toEqual([]);
});

test('without the token a page gets nothing', async ({ context, shell }) => {
  for (const path of ['/sidebar.html', '/sidebar.html?token=0', '/__drovelith/host.js']) {
    const response = await context.request.get(`${shell.origin}${path}`);
    expect(response.status(), path).toBe(403);
    expect((await response.body()).length, path).toBe(0);
  }
});

test('time to the sidebar first paint from the browser shell', async ({ context, shell }) => {
  // A measurement of three whole loads of the sanitizer build's shell: more than one test's time.
  test.setTimeout(90_000);
  // Three loads in fresh pages; reports the median time to the first contentful paint and to the
  // end of the last response asked for before it (the icon aside), both from navigation start.
  const runs: Array<{ paint: number; served: number }> = [];
  for (let i = 0; i < 3; i++) {
    const page = await context.newPage();
    await page.goto(shell.pages.sidebar);
    runs.push(
      await page.evaluate(
        () =>
          new Promise<{ paint: number; served: number }>((resolve) => {
            const done = () => {
              const fcp = performance.getEntriesByName('first-contentful-paint')[0];
              if (!fcp) return false;
              const ends = performance
                .getEntriesByType('resource')
                .filter((r) => r.name.startsWith(location.origin) && !r.name.endsWith('.svg') && r.startTime < fcp.startTime)
                .map((r) => (r as PerformanceResourceTiming).responseEnd);
              const nav = performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming;
              resolve({ paint: fcp.startTime, served: Math.max(nav.responseEnd, ...ends) });
              return true;
            };
            if (!done()) new PerformanceObserver(() => done()).observe({ type: 'paint', buffered: true });
          }),
      ),
    );
    await page.close();
  }
  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[1];
  console.log(
    `sidebar from the browser shell: first contentful paint ${median(runs.map((r) => r.paint)).toFixed(1)} ms, ` +
      `last file before it served ${median(runs.map((r) => r.served)).toFixed(1)} ms after navigation start (median of 3)`,
  );
  expect(runs.every((r) => r.paint > 0)).toBe(true);
});
