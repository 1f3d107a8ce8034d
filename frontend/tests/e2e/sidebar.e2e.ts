// The sidebar frame on the fake host: display modes with their exact command sequences, the
// right-click menu, the dock resize drag, the header and footer texts, the active model, the
// new-chat confirmation, and the dock state re-read on focus.
import type { Page } from '@playwright/test';
import { test, expect } from '../harness/fixtures';
import type { FakeHost } from '../harness/fake-host';

type Side = 'left' | 'right';
interface Dock {
  enabled: boolean;
  side: Side;
  width: number;
  canDock: boolean;
  onTop: boolean;
}

// A back end that keeps one dock record, as the dock commands do.
function serveDock(host: FakeHost, start: Partial<Dock> = {}): Dock {
  const d: Dock = { enabled: false, side: 'right', width: 320, canDock: true, onTop: false, ...start };
  host
    .handle('get_dock_state', () => ({ enabled: d.enabled, width: d.width, side: d.side }))
    .handle('can_dock', () => d.canDock)
    .handle('get_always_on_top', () => d.onTop)
    .handle('set_always_on_top', (a) => (d.onTop = a.onTop === true))
    .handle('toggle_dock', (a) => {
      if (!d.enabled && typeof a.side === 'string') d.side = a.side as Side;
      d.enabled = !d.enabled;
      return d.enabled;
    })
    .handle('set_dock_side', (a) => {
      if (!d.enabled) throw new Error('Cannot set side: dock is not enabled');
      d.side = a.side as Side;
      return null;
    })
    .handle('begin_dock_resize', () => null)
    .handle('update_dock_resize', () => null)
    .handle('end_dock_resize', () => null)
    .handle('hide_sidebar', () => null);
  return d;
}

const FRAME_COMMANDS = ['get_dock_state', 'can_dock', 'get_always_on_top', 'get_dock_state', 'set_dock_side', 'toggle_dock'];
// The dock commands sent from `from` on (start-up reads left out by the caller).
function dockCalls(host: FakeHost, from: number): string[] {
  return host.calls.slice(from).filter((c) => FRAME_COMMANDS.includes(c.cmd)).map((c) => `${c.cmd}${c.cmd === 'toggle_dock' || c.cmd === 'set_dock_side' ? ` ${JSON.stringify(c.args)}` : ''}`);
}

// Every command the page sent before this returns has reached the host: the page's messages
// arrive in order, and the model re-reads (the header's and the chat's) are sent last.
async function fence(page: Page, host: FakeHost): Promise<void> {
  const before = host.callsOf('get_llm_models').length;
  await page.evaluate(() => window.dispatchEvent(new Event('llm-models-changed')));
  await expect.poll(() => host.callsOf('get_llm_models').length).toBeGreaterThan(before);
}

const MODEL = { id: 'm', name: 'Model', isDefault: true };

async function openSidebar(openPage: (n: 'sidebar') => Promise<Page>, host: FakeHost, models: unknown[] = [MODEL]): Promise<Page> {
  host.handle('get_llm_models', () => models);
  const page = await openPage('sidebar');
  await host.answered('get_always_on_top', page);
  await host.answered('get_dock_state', page);
  return page;
}

const MODES = ['floating', 'dock-left', 'dock-right'] as const;
const START: Record<(typeof MODES)[number], Partial<Dock>> = {
  floating: { enabled: false },
  'dock-left': { enabled: true, side: 'left' },
  'dock-right': { enabled: true, side: 'right' },
};
const EXPECTED: Record<string, string[]> = {
  'floating>floating': [],
  'floating>dock-left': ['toggle_dock {"side":"left"}', 'get_dock_state'],
  'floating>dock-right': ['toggle_dock {"side":"right"}', 'get_dock_state'],
  'dock-left>floating': ['toggle_dock {"side":null}', 'get_dock_state'],
  'dock-left>dock-left': [],
  'dock-left>dock-right': ['set_dock_side {"side":"right"}', 'get_dock_state'],
  'dock-right>floating': ['toggle_dock {"side":null}', 'get_dock_state'],
  'dock-right>dock-left': ['set_dock_side {"side":"left"}', 'get_dock_state'],
  'dock-right>dock-right': [],
};

test.describe('display modes', () => {
  for (const from of MODES) {
    for (const to of MODES) {
      test(`${from} to ${to} from the mode menu`, async ({ openPage, host, problems }) => {
        serveDock(host, START[from]);
        const page = await openSidebar(openPage, host);
        await expect(page.getByTestId('mode-menu-trigger')).toHaveAttribute('title', { floating: 'Floating Window', 'dock-left': 'Dock Left', 'dock-right': 'Dock Right' }[from]);
        const mark = host.calls.length;
        await page.getByTestId('mode-menu-trigger').click();
        await page.getByTestId(`mode-option-${to}`).click();
        await expect(page.getByTestId('mode-menu-dropdown')).toHaveCount(0);
        await fence(page, host);
        expect(dockCalls(host, mark)).toEqual(EXPECTED[`${from}>${to}`]);
        await expect(page.getByTestId('mode-menu-trigger')).toHaveAttribute('title', { floating: 'Floating Window', 'dock-left': 'Dock Left', 'dock-right': 'Dock Right' }[to]);
        await expect(page.getByTestId('quick-action-pin')).toHaveCount(to === 'floating' ? 1 : 0);
        await expect(page.getByTestId('quick-action-switch-side')).toHaveCount(to === 'floating' ? 0 : 1);
        await expect(page.getByTestId('resize-handle')).toHaveCount(to === 'floating' ? 0 : 1);
        expect(problems).toEqual({ errors: [], violations: [] });
      });
    }
  }

  test('without room to dock the dock entries of both menus are unavailable and floating still works', async ({ openPage, host }) => {
    serveDock(host, { enabled: true, side: 'right', canDock: false });
    const page = await openSidebar(openPage, host);
    await host.answered('can_dock', page);
    await page.getByTestId('mode-menu-trigger').click();
    const mark = host.calls.length;
    await page.getByTestId('mode-option-dock-left').click({ force: true });
    await expect(page.getByTestId('mode-menu-dropdown')).toBeVisible();
    await page.getByTestId('mode-option-floating').click();
    await fence(page, host);
    expect(dockCalls(host, mark)).toEqual(['toggle_dock {"side":null}', 'get_dock_state']);
    await page.locator('header span').first().click({ button: 'right' });
    await expect(page.getByTestId('context-menu-mode-dock-left')).toHaveAttribute('aria-disabled', 'true');
    await expect(page.getByTestId('context-menu-mode-dock-right')).toHaveAttribute('aria-disabled', 'true');
    await expect(page.getByTestId('context-menu-mode-floating')).toHaveAttribute('aria-checked', 'true');
  });

  test('the side switch and the pin send their commands and show their state', async ({ openPage, host }) => {
    serveDock(host, { enabled: false });
    const page = await openSidebar(openPage, host);
    const pin = page.getByTestId('quick-action-pin');
    await expect(pin).toHaveAttribute('title', 'Pin to Top');
    await pin.click();
    await expect(pin).toHaveAttribute('title', 'Unpin');
    await expect(pin).toHaveCSS('color', 'rgb(79, 195, 247)');
    expect(host.callsOf('set_always_on_top').map((c) => c.args)).toEqual([{ onTop: true }]);
    await page.getByTestId('mode-menu-trigger').click();
    await page.getByTestId('mode-option-dock-right').click();
    const swap = page.getByTestId('quick-action-switch-side');
    await expect(swap).toHaveAttribute('title', 'Move to Left');
    const mark = host.calls.length;
    await swap.click();
    await expect(swap).toHaveAttribute('title', 'Move to Right');
    expect(dockCalls(host, mark)).toEqual(['set_dock_side {"side":"left"}', 'get_dock_state']);
  });
});

test.describe('context menu', () => {
  test.use({ viewport: { width: 400, height: 600 } });

  const itemIds = (page: Page) =>
    page.getByTestId('context-menu').locator('[role=menuitem], [role=separator]').evaluateAll((els) =>
      els.map((e) => (e.getAttribute('role') === 'separator' ? '—' : e.getAttribute('data-testid')!.replace('context-menu-', ''))),
    );

  test('offers the items of the zone clicked, never the web view menu', async ({ openPage, host }) => {
    serveDock(host);
    const page = await openSidebar(openPage, host);
    await page.getByTestId('chat-input').click({ button: 'right' });
    expect(await itemIds(page)).toEqual(['copy', 'select-all', '—', 'new-chat', '—', 'settings']);
    await page.keyboard.press('Escape');
    await expect(page.getByTestId('context-menu')).toHaveCount(0);
    await page.getByTestId('sidebar-title').click({ button: 'right' });
    expect(await itemIds(page)).toEqual(['new-chat', '—', 'mode-floating', 'mode-dock-left', 'mode-dock-right', '—', 'always-on-top', '—', 'settings', 'close']);
    await page.getByTestId('context-menu-settings').click();
    await expect(page.getByTestId('context-menu')).toHaveCount(0);
    await expect(page.getByTestId('settings-page')).toBeVisible();
    await page.getByTestId('settings-page').click({ button: 'right' });
    expect(await itemIds(page)).toEqual(['copy', '—', 'go-back']);
    await page.getByTestId('context-menu-go-back').click();
    await expect(page.getByTestId('settings-page')).toHaveCount(0);
    await page.getByTestId('connection-status-text').click({ button: 'right' });
    expect(await itemIds(page)).toEqual(['settings']);
    // Any click closes it.
    await page.getByTestId('welcome-message').click();
    await expect(page.getByTestId('context-menu')).toHaveCount(0);
  });

  test('near the bottom-right corner it opens left of and above the pointer; in a tiny window it sits at 4, 4', async ({ openPage, host }) => {
    serveDock(host);
    const page = await openSidebar(openPage, host);
    await page.mouse.click(390, 590, { button: 'right' });
    // Placed by its left and top (the fade-in moves it by a few pixels while it runs).
    const placed = () =>
      page.getByTestId('context-menu').evaluate((e) => {
        const s = (e as HTMLElement).style;
        return { x: parseFloat(s.left), y: parseFloat(s.top), width: e.getBoundingClientRect().width, height: e.getBoundingClientRect().height };
      });
    const box = await placed();
    expect(box.x + box.width).toBeCloseTo(390, 0);
    expect(box.y + box.height).toBeCloseTo(590, 0);
    await page.keyboard.press('Escape');
    await page.setViewportSize({ width: 120, height: 100 });
    await page.mouse.click(2, 2, { button: 'right' });
    const tiny = await placed();
    expect([tiny.x, tiny.y]).toEqual([4, 4]);
  });
});

test.describe('dock resize at device pixel ratio 1.5', () => {
  test.use({ deviceScaleFactor: 1.5, viewport: { width: 400, height: 600 } });

  test('the width follows the pointer in physical pixels, clamped to 280..960', async ({ openPage, host }) => {
    serveDock(host, { enabled: true, side: 'right', width: 480 });
    const page = await openSidebar(openPage, host);
    const handle = page.getByTestId('resize-handle');
    const b = (await handle.boundingBox())!;
    const mark = host.calls.length;
    const grab = b.x + 2;
    await page.mouse.move(grab, b.y + 100);
    await page.mouse.down();
    // Docked right, the fixed edge is the window's right edge: the width is the window's width past
    // the grab, less the pointer's place in the window. Each move waits for its width, since the
    // page keeps one width in flight and would skip a middle one sent at once.
    const updates = () => host.callsOf('update_dock_resize').length;
    for (const clientX of [grab + 400 - 301, grab + 400 - 2000, grab + 400 + 50]) {
      const before = updates();
      await page.evaluate((x) => document.dispatchEvent(new MouseEvent('mousemove', { clientX: x, bubbles: true })), clientX);
      await expect.poll(updates).toBeGreaterThan(before);
    }
    await expect(page.locator('body')).toHaveCSS('user-select', 'none');
    await page.mouse.up();
    await expect.poll(() => host.callsOf('end_dock_resize').length).toBe(1);
    const sent = host.calls.slice(mark).filter((c) => c.cmd.includes('dock_resize')).map((c) => `${c.cmd}${c.args.width ? ` ${c.args.width}` : ''}`);
    // Once the pointer rests, the last width may go once more.
    const distinct = sent.filter((s, i) => s !== sent[i - 1]);
    expect(distinct).toEqual(['begin_dock_resize', 'update_dock_resize 452', 'update_dock_resize 1440', 'update_dock_resize 420', 'end_dock_resize']);
    await expect(page.locator('body')).not.toHaveCSS('user-select', 'none');
    // Moves after the release send nothing.
    const released = updates();
    await page.evaluate(() => document.dispatchEvent(new MouseEvent('mousemove', { clientX: 10 })));
    await fence(page, host);
    expect(updates()).toBe(released);
  });
});

test.describe('header and footer', () => {
  const STATES = [
    { info: { connected: false, version: null, projectName: null }, title: 'Drovelith AI', footer: 'UE Not Connected', label: 'UE Not Connected' },
    { info: { connected: true, version: null, projectName: null }, title: 'Drovelith AI', footer: 'UE Project', label: 'UE Connected' },
    { info: { connected: true, version: '5.4', projectName: 'Lyra' }, title: 'Drovelith AI - Lyra', footer: 'Lyra (UE 5.4)', label: 'UE Connected' },
  ];

  test('follow the editor connection', async ({ openPage, host }) => {
    serveDock(host);
    const page = await openSidebar(openPage, host);
    for (const s of [...STATES, STATES[0]]) {
      await host.emit('ue-connection-changed', s.info);
      await expect(page.getByTestId('sidebar-title')).toHaveText(s.title);
      await expect(page.getByTestId('connection-status-text')).toHaveText(s.footer);
      await expect(page.getByTestId('connection-status-dot')).toHaveAttribute('aria-label', s.label);
      await expect(page.getByTestId('connection-status-dot')).toHaveClass(s.info.connected ? /bg-ok-strong/ : /bg-danger-strong/);
    }
  });

  test('the active model follows "llm-models-changed", the default one first', async ({ openPage, host }) => {
    serveDock(host);
    const page = await openSidebar(openPage, host, []);
    await host.answered('get_llm_models', page);
    await expect(page.getByTestId('active-model-name')).toHaveCount(0);
    host.handle('get_llm_models', () => [
      { id: 'a', name: 'Claude', isDefault: false },
      { id: 'b', name: 'GPT-4o', isDefault: true },
    ]);
    await page.evaluate(() => window.dispatchEvent(new Event('llm-models-changed')));
    await expect(page.getByTestId('active-model-name')).toHaveText('GPT-4o');
    await expect(page.getByTestId('active-model-name')).toHaveAttribute('title', 'GPT-4o');
  });
});

test('new chat asks first: cancel and the backdrop only close, confirm opens a new thread', async ({ openPage, host, copilot }) => {
  serveDock(host);
  const page = await openSidebar(openPage, host);
  const threads = () => copilot.requests.filter((r) => r.body?.method === 'agent/connect').map((r) => r.body.body.threadId);
  await expect.poll(() => threads().length).toBe(1);
  await page.getByTestId('new-chat-button').click();
  const dialog = page.getByRole('dialog');
  await expect(dialog).toContainText('New Chat');
  await expect(dialog).toContainText('The current conversation stays in History');
  await page.getByTestId('confirm-dialog-cancel').click();
  await expect(page.getByTestId('modal-backdrop')).toHaveCount(0);
  await page.getByTestId('new-chat-button').click();
  await dialog.click(); // inside the panel: stays open
  await expect(dialog).toBeVisible();
  await page.getByTestId('modal-backdrop').click({ position: { x: 5, y: 5 } });
  await expect(page.getByTestId('modal-backdrop')).toHaveCount(0);
  await page.getByTestId('sidebar-title').click({ button: 'right' });
  await page.getByTestId('context-menu-new-chat').click();
  await expect(page.getByTestId('confirm-dialog-confirm')).toHaveText('New');
  await page.getByTestId('confirm-dialog-confirm').click();
  await expect(page.getByTestId('modal-backdrop')).toHaveCount(0);
  await expect.poll(() => threads().length).toBe(2);
  expect(threads()[1]).not.toBe(threads()[0]);
});

test('the chat stays mounted while the settings show, and the back button returns to it', async ({ openPage, host }) => {
  serveDock(host);
  const page = await openSidebar(openPage, host);
  await page.getByTestId('chat-input').fill('half a question');
  await page.getByTestId('settings-button').click();
  await expect(page.getByTestId('page-title')).toHaveText('Settings');
  await expect(page.getByTestId('chat-container')).toBeHidden();
  await page.getByTestId('settings-entry-appearance').click();
  await expect(page.getByTestId('page-title')).toHaveText('Appearance');
  await page.getByLabel('Back').click();
  await page.getByLabel('Back').click();
  await expect(page.getByTestId('chat-input')).toHaveValue('half a question');
});

test('gaining the focus re-reads the dock state', async ({ openPage, host }) => {
  const d = serveDock(host, { enabled: false });
  const page = await openSidebar(openPage, host);
  await expect(page.getByTestId('quick-action-pin')).toBeVisible();
  // Docked from the tray meanwhile.
  d.enabled = true;
  d.side = 'left';
  await expect.poll(() => host.isListening('sidebar', 'window:focus-changed')).toBe(true);
  await host.windowEvent('sidebar', 'window:focus-changed', false);
  await fence(page, host);
  expect(host.callsOf('get_dock_state')).toHaveLength(1);
  await host.windowEvent('sidebar', 'window:focus-changed', true);
  await expect(page.getByTestId('quick-action-switch-side')).toHaveAttribute('title', 'Move to Right');
  expect(host.callsOf('get_dock_state')).toHaveLength(2);
});

test.describe('mended faults', () => {
  test('an editor that connects while the first status read is outstanding shows as connected', async ({ openPage, host }) => {
    serveDock(host);
    const held = host.hold('get_ue_connection_status');
    host.handle('get_llm_models', () => []);
    const page = await openPage('sidebar');
    await held.called;
    await host.emit('ue-connection-changed', { connected: true, version: '5.4', projectName: 'Lyra' });
    await expect(page.getByTestId('connection-status-text')).toHaveText('Lyra (UE 5.4)');
    held.resolve({ connected: false, version: null, projectName: null });
    await host.answered('get_ue_connection_status', page);
    await expect(page.getByTestId('connection-status-text')).toHaveText('Lyra (UE 5.4)');
  });

  test('the tray\'s "navigate-to-settings" opens the settings', async ({ openPage, host }) => {
    serveDock(host);
    const page = await openSidebar(openPage, host);
    await expect.poll(() => host.isListening('sidebar', 'navigate-to-settings')).toBe(true);
    await host.emit('navigate-to-settings');
    await expect(page.getByTestId('settings-page')).toBeVisible();
  });

  test('failing dock reads raise no page error and keep the last known state', async ({ openPage, host, problems }) => {
    const d = serveDock(host, { enabled: true, side: 'left' });
    const page = await openSidebar(openPage, host);
    await expect(page.getByTestId('quick-action-switch-side')).toBeVisible();
    void d;
    for (const cmd of ['get_dock_state', 'can_dock', 'get_always_on_top']) {
      host.handle(cmd, () => {
        throw new Error('AppBar 未注册');
      });
    }
    await host.windowEvent('sidebar', 'window:focus-changed', true);
    await host.answered('get_dock_state', page);
    await page.reload();
    await host.answered('get_always_on_top', page);
    await fence(page, host);
    await expect(page.getByTestId('quick-action-pin')).toBeVisible();
    expect(problems).toEqual({ errors: [], violations: [] });
  });
});

test('the header drags the floating window only, and the close button hides the sidebar', async ({ openPage, host }) => {
  const d = serveDock(host, { enabled: false });
  const page = await openSidebar(openPage, host);
  await page.getByTestId('sidebar-title').dispatchEvent('mousedown', { button: 0 });
  await page.getByTestId('new-chat-button').dispatchEvent('mousedown', { button: 0 });
  await page.getByTestId('sidebar-title').dispatchEvent('mousedown', { button: 2 });
  await fence(page, host);
  expect(host.callsOf('plugin:window|start_dragging').map((c) => c.args)).toEqual([{ label: 'sidebar' }]);
  await expect(page.locator('header')).toHaveCSS('cursor', 'move');
  d.enabled = true;
  await host.windowEvent('sidebar', 'window:focus-changed', true);
  await expect(page.locator('header')).toHaveCSS('cursor', 'default');
  await page.getByTestId('sidebar-title').dispatchEvent('mousedown', { button: 0 });
  await page.getByTestId('close-button').click();
  await expect.poll(() => host.callsOf('hide_sidebar').length).toBe(1);
  expect(host.callsOf('plugin:window|start_dragging')).toHaveLength(1);
});

test('the welcome message is in the answer language when one is set, and follows its changes', async ({ openPage, host }) => {
  serveDock(host);
  host.handle('get_agent_settings', () => ({ maxAgenticIterations: 50, responseLanguage: 'zh-CN' }));
  const page = await openSidebar(openPage, host);
  await expect(page.getByTestId('welcome-message')).toContainText('你好');
  await expect(page.getByTestId('disclaimer')).toHaveText('AI can make mistakes. Please verify important information.');
  await page.evaluate(() =>
    window.dispatchEvent(new CustomEvent('agent-settings-changed', { detail: { maxAgenticIterations: 50, responseLanguage: 'system' } })),
  );
  await expect(page.getByTestId('welcome-message')).toContainText("I'm Drovelith");
});

test('a failed bridge listener is reported while crash reporting runs, with its tags and a connection breadcrumb', async ({ openPage, host, ingest }) => {
  serveDock(host);
  host.handle('get_analytics_enabled', () => true);
  const page = await openSidebar(openPage, host);
  await host.answered('get_analytics_enabled', page);
  await expect.poll(() => host.isListening('sidebar', 'ipc-server-status')).toBe(true);
  await host.emit('ue-connection-changed', { connected: true, version: '5.4', projectName: 'Lyra' });
  await expect(page.getByTestId('connection-status-text')).toHaveText('Lyra (UE 5.4)');
  await host.emit('ipc-server-status', { started: false, error: 'pipe busy' });
  const event = await ingest.waitForError('IPC Server failed: pipe busy');
  expect(event.tags).toMatchObject({ category: 'ipc', action: 'server_failed' });
  const crumb = event.breadcrumbs.find((b: { category: string }) => b.category === 'ue');
  expect(crumb).toMatchObject({ message: 'connection_change: connected' });
});

test('the first-run wizard shows on a first run and stays when completing it fails', async ({ openPage, host }) => {
  serveDock(host);
  host.handle('is_first_run', () => true).handle('complete_first_run', () => {
    throw new Error('文件系统错误: denied');
  });
  const page = await openSidebar(openPage, host);
  await page.getByTestId('welcome-skip-button').click();
  await expect.poll(() => host.callsOf('complete_first_run').length).toBe(1);
  await expect(page.getByTestId('first-run-wizard')).toBeVisible();
  host.handle('complete_first_run', () => null);
  await page.getByTestId('wizard-skip').click();
  await expect(page.getByTestId('first-run-wizard')).toHaveCount(0);
});
