// The floating ball against the fake host: its look by connection state, click versus drag, the
// pull-out on hover, the restore at start, the move debounce and the hide flow. Timers run on the
// test clock.
import type { BrowserContext, Page } from '@playwright/test';
import { test, expect } from '../harness/fixtures';
import type { FakeHost } from '../harness/fake-host';

const T0 = new Date('2026-01-01T00:00:00Z');
const BALL_CMDS = [
  'get_floatingball_position',
  'get_saved_dock_edge',
  'snap_and_save_position',
  'expand_dock',
  'retract_dock',
  'show_sidebar',
  'get_hide_confirm_dismissed',
  'set_hide_confirm_dismissed',
  'hide_floatingball',
  'plugin:window|start_dragging',
  'plugin:dialog|confirm',
];

interface BallSetup {
  saved?: { x: number; y: number } | null;
  edge?: string;
  snap?: { snapped: boolean; edge: string };
}

function ballHost(host: FakeHost, setup: BallSetup = {}): void {
  host.handle('get_floatingball_position', () => (setup.saved === undefined ? { x: 1850, y: 400 } : setup.saved));
  host.handle('get_saved_dock_edge', () => setup.edge ?? 'none');
  host.handle('plugin:window|outer_position', () => ({ x: 1850, y: 400 }));
  host.handle('snap_and_save_position', () => setup.snap ?? { snapped: false, edge: 'none' });
  for (const cmd of ['expand_dock', 'retract_dock', 'show_sidebar', 'hide_floatingball', 'set_hide_confirm_dismissed']) host.handle(cmd, () => null);
}

// The ball's own commands, in order, as "name args".
function ballCalls(host: FakeHost, from = 0): string[] {
  return host.calls
    .slice(from)
    .filter((c) => BALL_CMDS.includes(c.cmd))
    .map((c) => (Object.keys(c.args).length ? `${c.cmd} ${JSON.stringify(c.args)}` : c.cmd));
}

// Opens the ball on a paused clock: its timers run only when the test moves time.
async function openBall(context: BrowserContext, openPage: (n: 'floatingball') => Promise<Page>, host: FakeHost, setup: BallSetup = {}): Promise<Page> {
  await context.clock.install({ time: T0 });
  await context.clock.pauseAt(new Date(T0.getTime() + 1000));
  const page = await openPage('floatingball');
  await expect.poll(() => host.isListening('floatingball', 'window:moved')).toBe(true);
  // The restore has read what it needs and set its timer.
  await host.answered('get_floatingball_position', page, { turn: false });
  if (setup.saved !== null) await host.answered('get_saved_dock_edge', page, { turn: false });
  return page;
}

test('the ball is grey with the red dot until the editor connects, and follows every change', async ({ openPage, host, problems }) => {
  ballHost(host);
  const status = host.hold('get_ue_connection_status');
  const page = await openPage('floatingball');
  const ball = page.getByTestId('floating-ball');
  const glyph = ball.locator('svg');
  const looks = async () => ({
    title: await ball.getAttribute('title'),
    dot: await page.getByTestId('ue-status-dot').count(),
    glyph: await glyph.evaluate((el) => getComputedStyle(el).opacity),
    gradient: await ball.evaluate((el) => getComputedStyle(el).backgroundImage),
  });
  const grey = { title: '打开 Drovelith AI (UE 未连接)', dot: 1, glyph: '0.5' };
  const blue = { title: '打开 Drovelith AI', dot: 0, glyph: '1' };
  await status.called;
  expect(await looks()).toMatchObject(grey);
  const greyGradient = (await looks()).gradient;
  expect(greyGradient).toContain('linear-gradient(to right bottom');
  status.resolve({ connected: true, version: '5.4', projectName: 'P' });
  await expect.poll(looks).toMatchObject(blue);
  expect((await looks()).gradient).not.toBe(greyGradient);
  await host.emit('ue-connection-changed', { connected: false, version: null, projectName: null });
  await expect.poll(looks).toMatchObject(grey);
  await host.emit('ue-connection-changed', { connected: true, version: '5.4', projectName: 'P' });
  await expect.poll(looks).toMatchObject(blue);
  expect(problems).toEqual({ errors: [], violations: [] });
});

test('a status read answered after an event does not undo the newer event', async ({ openPage, host }) => {
  ballHost(host);
  const status = host.hold('get_ue_connection_status');
  const page = await openPage('floatingball');
  await status.called;
  await host.emit('ue-connection-changed', { connected: true, version: '5.4', projectName: 'P' });
  status.resolve({ connected: false, version: null, projectName: null });
  await host.answered('get_ue_connection_status', page);
  await expect(page.getByTestId('ue-status-dot')).toHaveCount(0);
});

test('a press moved at most 5 px opens the sidebar; 6 px drags and swallows the click', async ({ openPage, host }) => {
  ballHost(host);
  const page = await openPage('floatingball');
  await host.answered('get_floatingball_position', page);
  const cases: Array<[number, number, string[]]> = [
    [5, 5, ['show_sidebar']],
    [6, 0, ['plugin:window|start_dragging {"label":"floatingball"}']],
    [0, -6, ['plugin:window|start_dragging {"label":"floatingball"}']],
  ];
  for (const [dx, dy, expected] of cases) {
    const from = host.calls.length;
    await page.mouse.move(35, 35);
    await page.mouse.down();
    await page.mouse.move(35 + dx, 35 + dy, { steps: 3 });
    await page.mouse.up();
    await expect.poll(() => ballCalls(host, from), `${dx},${dy}`).toEqual(expected);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    expect(ballCalls(host, from), `${dx},${dy}`).toEqual(expected);
  }
});

test('a left press on the ring drags at once; a right press there does nothing', async ({ openPage, host }) => {
  ballHost(host);
  const page = await openPage('floatingball');
  await host.answered('get_floatingball_position', page);
  await page.mouse.move(4, 35);
  await page.mouse.down({ button: 'right' });
  await page.mouse.up({ button: 'right' });
  await page.mouse.down();
  await expect.poll(() => ballCalls(host)).toEqual(['get_floatingball_position', 'get_saved_dock_edge', 'plugin:window|start_dragging {"label":"floatingball"}']);
  await page.mouse.up();
});

test('undocked, hovering shows the close button and brightens the ball without any command', async ({ context, openPage, host }) => {
  ballHost(host);
  const page = await openBall(context, openPage, host);
  await expect.poll(() => host.callsOf('get_saved_dock_edge').length).toBe(1);
  const from = host.calls.length;
  await page.mouse.move(35, 35);
  await expect(page.getByTestId('floating-ball-close')).toBeVisible();
  await expect(page.getByTestId('floating-ball')).toHaveCSS('filter', 'brightness(1.25)');
  await page.mouse.down();
  await expect(page.getByTestId('floating-ball')).toHaveCSS('filter', 'brightness(0.75)');
  await page.mouse.move(200, 200);
  await page.mouse.up();
  await expect(page.getByTestId('floating-ball-close')).toHaveCount(0);
  await expect(page.getByTestId('floating-ball')).toHaveCSS('filter', 'none');
  expect(ballCalls(host, from)).toEqual([]);
});

// Pulled out of an edge, the window's margin on that side lies beyond the screen: the close mark
// sits at a corner on the other side, wholly inside the 70 x 70 window and off the ball's middle.
const MARK_CORNERS: Array<{ edge: string; left: number; top: number }> = [
  { edge: 'none', left: 54, top: 0 },
  { edge: 'left', left: 54, top: 0 },
  { edge: 'right', left: 0, top: 0 },
  { edge: 'top', left: 54, top: 54 },
];
for (const c of MARK_CORNERS) {
  test(`docked ${c.edge}, the close mark is at (${c.left}, ${c.top})`, async ({ context, openPage, host }) => {
    ballHost(host, { edge: c.edge });
    const page = await openBall(context, openPage, host, { edge: c.edge });
    await expect(page.getByTestId('floating-ball-area')).toHaveAttribute('data-docked-edge', c.edge);
    await page.mouse.move(35, 35);
    const mark = page.getByTestId('floating-ball-close');
    await expect(mark).toBeVisible();
    expect(await mark.boundingBox()).toEqual({ x: c.left, y: c.top, width: 16, height: 16 });
  });
}

test('a saved edge tucks in 600 ms after start; hovering pulls out, leaving tucks in, moves meanwhile do not snap', async ({ context, openPage, host }) => {
  const setup = { edge: 'right', snap: { snapped: true, edge: 'right' } };
  ballHost(host, setup);
  const page = await openBall(context, openPage, host, setup);
  const area = page.getByTestId('floating-ball-area');
  await expect(area).toHaveAttribute('data-docked-edge', 'right');
  await context.clock.runFor(540);
  expect(ballCalls(host)).toEqual(['get_floatingball_position', 'get_saved_dock_edge']);
  await context.clock.runFor(60);
  await expect.poll(() => ballCalls(host).at(-1)).toBe('retract_dock {"edge":"right"}');

  let from = host.calls.length;
  await page.mouse.move(35, 35);
  await expect.poll(() => ballCalls(host, from)).toEqual(['expand_dock {"edge":"right"}']);
  // The pull-out moves the window; that move is not snapped.
  await host.windowEvent('floatingball', 'window:moved', { x: 1850, y: 400 });
  await context.clock.runFor(400);
  await page.mouse.move(200, 200);
  await expect.poll(() => ballCalls(host, from)).toEqual(['expand_dock {"edge":"right"}', 'retract_dock {"edge":"right"}']);

  // The tuck-in's move is snapped once the window rests for 200 ms.
  from = host.calls.length;
  await host.windowEvent('floatingball', 'window:moved', { x: 1900, y: 400 });
  await context.clock.runFor(199);
  expect(ballCalls(host, from)).toEqual([]);
  await context.clock.runFor(1);
  await expect.poll(() => ballCalls(host, from)).toEqual(['snap_and_save_position {"x":1850,"y":400,"ballWidth":70,"ballHeight":70}']);
});

test('dragging a docked ball undocks it, so leaving afterwards does not tuck in', async ({ context, openPage, host }) => {
  ballHost(host, { edge: 'left' });
  const page = await openBall(context, openPage, host, { edge: 'left' });
  // The edge is shown once the restore has read it, and its tuck-in timer set.
  await expect(page.getByTestId('floating-ball-area')).toHaveAttribute('data-docked-edge', 'left');
  await context.clock.runFor(600);
  await expect.poll(() => ballCalls(host).at(-1)).toBe('retract_dock {"edge":"left"}');
  await page.mouse.move(35, 35);
  await page.mouse.down();
  await page.mouse.move(45, 35);
  await page.mouse.up();
  await page.mouse.move(200, 200);
  await expect(page.getByTestId('floating-ball-area')).toHaveAttribute('data-docked-edge', 'none');
  expect(ballCalls(host).filter((c) => c.startsWith('retract_dock'))).toHaveLength(1);
  expect(ballCalls(host)).toContain('plugin:window|start_dragging {"label":"floatingball"}');
});

test('a first launch docks at the right edge 2 s after start; a burst of moves snaps once', async ({ context, openPage, host }) => {
  const snaps: Array<{ snapped: boolean; edge: string }> = [
    { snapped: true, edge: 'right' },
    { snapped: false, edge: 'none' },
  ];
  ballHost(host, { saved: null });
  host.handle('snap_and_save_position', () => snaps.shift());
  const page = await openBall(context, openPage, host, { saved: null });
  await context.clock.runFor(1900);
  expect(host.callsOf('snap_and_save_position')).toEqual([]);
  await context.clock.runFor(100);
  await expect.poll(() => host.callsOf('snap_and_save_position').map((c) => c.args)).toEqual([{ x: 6850, y: 400, ballWidth: 70, ballHeight: 70 }]);
  const area = page.getByTestId('floating-ball-area');
  await expect(area).toHaveAttribute('data-docked-edge', 'right');
  expect(host.callsOf('get_saved_dock_edge')).toEqual([]);

  for (let i = 0; i < 3; i++) {
    await host.windowEvent('floatingball', 'window:moved', { x: 1000 + i, y: 400 });
    await context.clock.runFor(150);
  }
  expect(host.callsOf('snap_and_save_position')).toHaveLength(1);
  await context.clock.runFor(50);
  await expect.poll(() => host.callsOf('snap_and_save_position').length).toBe(2);
  await expect(area).toHaveAttribute('data-docked-edge', 'none');
});

const HIDE_CASES: Array<{ name: string; dismissed: boolean; answers: boolean[]; expected: string[] }> = [
  { name: 'with the dismissed flag stored it hides without a dialog', dismissed: true, answers: [], expected: ['get_hide_confirm_dismissed', 'hide_floatingball'] },
  { name: 'cancelling the first dialog keeps the ball', dismissed: false, answers: [false], expected: ['get_hide_confirm_dismissed', 'plugin:dialog|confirm'] },
  {
    name: 'answering no to the second dialog hides but asks again next time',
    dismissed: false,
    answers: [true, false],
    expected: ['get_hide_confirm_dismissed', 'plugin:dialog|confirm', 'hide_floatingball', 'plugin:dialog|confirm'],
  },
  {
    name: 'answering yes to the second dialog remembers it',
    dismissed: false,
    answers: [true, true],
    expected: ['get_hide_confirm_dismissed', 'plugin:dialog|confirm', 'hide_floatingball', 'plugin:dialog|confirm', 'set_hide_confirm_dismissed {"dismissed":true}'],
  },
];

for (const c of HIDE_CASES) {
  test(`hiding: ${c.name}`, async ({ openPage, host }) => {
    ballHost(host);
    host.handle('get_hide_confirm_dismissed', () => c.dismissed);
    const answers = [...c.answers];
    host.handle('plugin:dialog|confirm', () => answers.shift());
    const page = await openPage('floatingball');
    await host.answered('get_saved_dock_edge', page);
    const from = host.calls.length;
    await page.mouse.move(35, 35);
    await page.getByTestId('floating-ball-close').click();
    const named = () => ballCalls(host, from).map((s) => s.replace(/^(plugin:dialog\|confirm).*/, '$1'));
    await expect.poll(named).toEqual(c.expected);
    // The close button's click is not a click on the ball.
    expect(host.callsOf('show_sidebar')).toEqual([]);
    if (c.answers.length === 2) {
      expect(host.callsOf('plugin:dialog|confirm').map((d) => d.args)).toEqual([
        { message: 'Hide the floating ball? You can restore it from the system tray.', title: 'Hide Floating Ball', kind: 'info', okLabel: 'Hide', cancelLabel: 'Cancel' },
        { message: 'Skip this confirmation next time?', title: 'Hint', kind: 'info', okLabel: "Yes, don't ask again", cancelLabel: 'No' },
      ]);
    }
  });
}
