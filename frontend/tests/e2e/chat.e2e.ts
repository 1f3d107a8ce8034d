// The chat on the fake host and the loopback copilot service: port discovery, the no-model
// screen, the requests it sends, what it publishes on the window, how answers are drawn (hostile
// ones included), failed runs, the follow-up limit, stop, a new chat during a run, the quick-menu
// hand-over and the tool panels.
import type { ConsoleMessage, Page } from '@playwright/test';
import { test, expect } from '../harness/fixtures';
import type { FakeHost } from '../harness/fake-host';
import type { AgUiEvent, MockCopilot } from '../harness/mock-copilot';

const MODEL = { id: 'm', name: 'Model', isDefault: true };

// The machine's other work makes a first chunk load slow now and then.
test.describe.configure({ timeout: 40_000 });

async function openChat(openPage: (n: 'sidebar') => Promise<Page>, host: FakeHost): Promise<Page> {
  host.handle('get_llm_models', () => [MODEL]);
  const page = await openPage('sidebar');
  await expect(page.getByTestId('chat-input')).toBeVisible();
  return page;
}

async function ask(page: Page, text: string): Promise<void> {
  await page.getByTestId('chat-input').fill(text);
  await page.getByTestId('chat-input').press('Enter');
}

const runs = (copilot: MockCopilot) => copilot.requests.filter((r) => r.body?.method === 'agent/run');
const idle = (page: Page) => expect(page.getByTestId('chat-send-button')).toHaveAttribute('data-state', 'send');

const started = (): AgUiEvent => ({ type: 'RUN_STARTED', threadId: 't', runId: 'r' });
const finished = (): AgUiEvent => ({ type: 'RUN_FINISHED', threadId: 't', runId: 'r' });
const text = (id: string, delta: string): AgUiEvent[] => [
  { type: 'TEXT_MESSAGE_START', messageId: id, role: 'assistant' },
  { type: 'TEXT_MESSAGE_CONTENT', messageId: id, delta },
  { type: 'TEXT_MESSAGE_END', messageId: id },
];
function toolCall(id: string, name: string, args: unknown, result?: unknown): AgUiEvent[] {
  const events: AgUiEvent[] = [
    { type: 'TOOL_CALL_START', toolCallId: id, toolCallName: name, parentMessageId: `p-${id}` },
    { type: 'TOOL_CALL_ARGS', toolCallId: id, delta: JSON.stringify(args) },
  ];
  if (result !== undefined) {
    events.push({ type: 'TOOL_CALL_RESULT', messageId: `r-${id}`, toolCallId: id, content: typeof result === 'string' ? result : JSON.stringify(result), role: 'tool' });
  }
  events.push({ type: 'TOOL_CALL_END', toolCallId: id });
  return events;
}

function consoleOf(page: Page): ConsoleMessage[] {
  const lines: ConsoleMessage[] = [];
  page.on('console', (m) => lines.push(m));
  return lines;
}

test.describe('port discovery', () => {
  const calls = (host: FakeHost) => host.callsOf('get_copilot_server_port').length;

  test('the first query yields the port: no event subscription, no poll', async ({ openPage, host }) => {
    const page = await openChat(openPage, host);
    expect(calls(host)).toBe(1);
    expect(host.isListening('sidebar', 'copilot-server-ready')).toBe(false);
    expect(await page.evaluate(() => (window as unknown as { __COPILOT_PROVIDER_STATE__: { isAvailable: boolean } }).__COPILOT_PROVIDER_STATE__.isAvailable)).toBe(true);
  });

  for (const c of [
    { name: 'the ready event', port: 'event' },
    { name: 'the third poll', port: 'poll' },
    { name: 'an event after the twenty polls', port: 'late' },
  ] as const) {
    test(`without a port at start, ${c.name} brings it`, async ({ context, openPage, host, copilot }) => {
      await context.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
      host.handle('get_llm_models', () => [MODEL]);
      host.handle('get_copilot_server_port', () => (c.port === 'poll' && calls(host) === 4 ? copilot.port : null));
      const page = await openPage('sidebar');
      const lines = consoleOf(page);
      await expect(page.getByTestId('copilot-chat-placeholder')).toBeVisible();
      await expect.poll(() => host.isListening('sidebar', 'copilot-server-ready')).toBe(true);
      if (c.port === 'event') {
        await host.emit('copilot-server-ready', copilot.port);
      } else {
        const target = c.port === 'poll' ? 4 : 21;
        await expect
          .poll(
            async () => {
              await context.clock.runFor(250);
              return calls(host);
            },
            { timeout: 20_000 },
          )
          .toBe(target);
        await context.clock.runFor(5000);
        expect(calls(host)).toBe(target);
        if (c.port === 'late') {
          await expect(page.getByTestId('copilot-chat-placeholder')).toBeVisible();
          expect(lines.map((l) => l.text())).toContain('[useCopilotServerPort] Polling timeout after 20 attempts');
          await host.emit('copilot-server-ready', copilot.port);
        }
      }
      await expect(page.getByTestId('chat-input')).toBeVisible();
      const how = { event: 'event', poll: 'polling (attempt 3)', late: 'event' }[c.port];
      expect(lines.map((l) => l.text())).toContain(`[useCopilotServerPort] Port acquired via ${how}: ${copilot.port}`);
    });
  }

  test('with no_copilot the placeholder stays until "enable-copilot"', async ({ openPage, host }) => {
    host.handle('get_llm_models', () => [MODEL]);
    const page = await openPage('sidebar', '?no_copilot=1');
    await expect(page.getByTestId('copilot-chat-placeholder')).toBeVisible();
    await expect.poll(() => host.callsOf('get_copilot_server_port').length).toBeGreaterThan(0);
    const state = () => page.evaluate(() => (window as unknown as { __COPILOT_PROVIDER_STATE__?: { error: string } }).__COPILOT_PROVIDER_STATE__?.error);
    await expect.poll(state).toBe('Disabled via no_copilot param');
    await page.evaluate(() => window.dispatchEvent(new Event('enable-copilot')));
    await expect(page.getByTestId('chat-input')).toBeVisible();
  });
});

test('without a model the chat asks for one, opens the model page, and shows the chat on return', async ({ openPage, host }) => {
  let models: unknown[] = [];
  host.handle('get_llm_models', () => models);
  const page = await openPage('sidebar');
  await expect(page.getByTestId('no-model-configured')).toContainText('Configure AI Model');
  await page.getByTestId('go-configure-model').click();
  await expect(page.getByTestId('page-title')).toHaveText('AI Model');
  models = [MODEL];
  await page.getByLabel('Back').click();
  await expect(page.getByTestId('chat-input')).toBeVisible();
});

test('a service whose info lacks the agent leaves the placeholder after three retries', async ({ context, openPage, host, copilot }) => {
  await context.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
  copilot.info = { agents: { other: { description: 'x' } } };
  host.handle('get_llm_models', () => [MODEL]);
  const page = await openPage('sidebar');
  const lines = consoleOf(page);
  await expect.poll(() => copilot.requests.some((r) => r.body?.method === 'info')).toBe(true);
  await expect(page.getByTestId('copilot-chat-placeholder')).toBeVisible();
  await expect.poll(() => lines.filter((l) => l.type() === 'debug' && l.text().startsWith('[SafeCopilotChat] Chat runtime not ready yet')).length).toBeGreaterThan(0);
  for (const ms of [1000, 2000, 3000, 10_000]) {
    await context.clock.runFor(ms);
    await expect(page.getByTestId('copilot-chat-placeholder')).toBeVisible();
  }
  await expect(page.getByTestId('chat-input')).toHaveCount(0);
});

test('the request contract: info, connect and run with thread, run id, context entry, tools and messages', async ({ openPage, host, copilot }) => {
  let n = 0;
  copilot.script = () => [started(), ...text(`msg-${++n}`, 'Hello from the mock copilot.'), finished()];
  const page = await openChat(openPage, host);
  await ask(page, '  hello  ');
  await expect(page.getByTestId('assistant-message')).toContainText('Hello from the mock copilot.');
  await idle(page);
  await ask(page, 'again');
  await expect(page.getByTestId('assistant-message')).toHaveCount(2);
  const [info, connect, ...rest] = copilot.requests;
  expect(info.body).toEqual({ method: 'info' });
  expect(info.headers['content-type']).toBe('application/json');
  expect(info.headers.accept).not.toBe('text/event-stream');
  expect(connect.body).toMatchObject({ method: 'agent/connect', params: { agentId: 'default' } });
  expect(connect.headers.accept).toBe('text/event-stream');
  const threadId = connect.body.body.threadId;
  expect(threadId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  expect(rest.map((r) => r.body.method)).toEqual(['agent/run', 'agent/run']);
  const [first, second] = rest.map((r) => r.body.body);
  expect(rest[0].headers.accept).toBe('text/event-stream');
  expect(rest[0].headers['content-type']).toBe('application/json');
  expect(first).toMatchObject({ threadId, forwardedProps: {}, state: {} });
  expect(first.runId).not.toBe(second.runId);
  expect(first.tools.map((t: { name: string }) => t.name)).toEqual([
    'execute_python', 'search_ue_skills', 'load_skill_rules', 'execute_ue_skill', 'execute_cmd', 'search_node_templates', 'search_blueprint_nodes',
  ]);
  expect(Object.keys(first.tools[0].parameters)).toEqual(['type', 'properties', 'required']);
  expect(first.context).toHaveLength(1);
  expect(first.context[0].description).toContain('当前 UE 编辑器完整状态');
  expect(first.context[0].value).toBe(
    '{"connected":false,"ueVersion":null,"projectName":null,"editorMode":"unknown","activeWindow":"unknown","selectedActorCount":0,"primaryActor":null,"selectedAssetCount":0,"primaryAsset":null,"activeBlueprintPath":null,"activeBlueprintName":null,"activeGraphName":"EventGraph","selectedNodeCount":0,"primaryNode":null}',
  );
  expect(first.messages).toEqual([{ id: expect.any(String), role: 'user', content: 'hello' }]);
  expect(second.messages.map((m: { role: string }) => m.role)).toEqual(['user', 'assistant', 'user']);
  expect(second.messages[1]).toMatchObject({ id: 'msg-1', content: 'Hello from the mock copilot.' });
  // A changed editor context replaces the one entry.
  await host.emit('ue-connection-changed', { connected: true, version: '5.4', projectName: 'Lyra' });
  await expect(page.getByTestId('connection-status-text')).toHaveText('Lyra (UE 5.4)');
  await idle(page);
  await ask(page, 'third');
  await expect.poll(() => runs(copilot).length).toBe(3);
  const third = runs(copilot)[2].body.body;
  expect(third.context).toHaveLength(1);
  expect(JSON.parse(third.context[0].value)).toMatchObject({ connected: true, ueVersion: '5.4', projectName: 'Lyra' });
});

test('the chat publishes its registered tools and its context value on the window', async ({ openPage, host }) => {
  const loadedAfter = Date.now();
  const page = await openChat(openPage, host);
  // The tools register in an effect, so the state read at first render may still list none.
  await expect.poll(() => page.evaluate(() => (window.__COPILOT_ACTIONS_STATE__ as { toolsCount: number } | undefined)?.toolsCount)).toBe(7);
  const state = await page.evaluate(() => window.__COPILOT_ACTIONS_STATE__);
  expect(state).toEqual({
    rendered: true,
    timestamp: expect.any(Number),
    toolsCount: 7,
    toolNames: ['execute_python', 'search_ue_skills', 'load_skill_rules', 'execute_ue_skill', 'execute_cmd', 'search_node_templates', 'search_blueprint_nodes'],
  });
  expect((state as { timestamp: number }).timestamp).toBeGreaterThanOrEqual(loadedAfter);
  expect((state as { timestamp: number }).timestamp).toBeLessThanOrEqual(Date.now());

  const readable = () => page.evaluate(() => window.__COPILOT_READABLE_VALUE__);
  expect(await readable()).toEqual({
    connected: false,
    ueVersion: null,
    projectName: null,
    editorMode: 'unknown',
    activeWindow: 'unknown',
    selectedActorCount: 0,
    primaryActor: null,
    selectedAssetCount: 0,
    primaryAsset: null,
    activeBlueprintPath: null,
    activeBlueprintName: null,
    activeGraphName: 'EventGraph',
    selectedNodeCount: 0,
    primaryNode: null,
  });
  // It is the current value, not the first one.
  await host.emit('ue-connection-changed', { connected: true, version: '5.4', projectName: 'Lyra' });
  await expect.poll(readable).toMatchObject({ connected: true, ueVersion: '5.4', projectName: 'Lyra', editorMode: 'unknown' });
});

test.describe('answers', () => {
  test('a hostile answer runs no markup, opens only http(s) links through the shell, typesets without trust', async ({ openPage, host, copilot, problems }) => {
    const hostile = [
      'Hi <script>window.__pwned = 1</script> there <img src="x" onerror="window.__pwned = 2"> and <b onclick="window.__pwned = 3">bold</b>',
      '',
      '[bad](javascript:window.__pwned=4) [data](data:text/html,<script>1</script>) [good](https://example.com/docs?a=1)',
      '',
      '<iframe src="https://example.com"></iframe><a href="javascript:alert(1)">raw</a>',
      '',
      '![pic](https://example.com/x.png)',
      '',
      '$$\\href{javascript:alert(1)}{click}$$ and $E = mc^2$',
    ].join('\n');
    copilot.script = () => [started(), ...text('m1', hostile), finished()];
    const page = await openChat(openPage, host);
    await ask(page, 'hi');
    const md = page.getByTestId('assistant-message').getByTestId('md');
    await expect(md).toContainText('bold');
    await expect(md.locator('script, img, iframe, b, [onerror], [onclick]')).toHaveCount(0);
    await expect(md.locator('a')).toHaveCount(2);
    await expect(md.locator('a').first()).toHaveText('good');
    await expect(md.getByTestId('md-dead-link')).toHaveText(['bad', 'data']);
    await expect(md.locator('.katex')).toHaveCount(2);
    await expect(md.locator('.katex a')).toHaveCount(0);
    await md.locator('a', { hasText: 'good' }).click();
    await expect.poll(() => host.callsOf('plugin:opener|open_url').map((c) => c.args.url)).toEqual(['https://example.com/docs?a=1']);
    await md.locator('a', { hasText: 'pic' }).click();
    await expect.poll(() => host.callsOf('plugin:opener|open_url')).toHaveLength(2);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(page.url()).toContain('/sidebar.html');
    expect(problems).toEqual({ errors: [], violations: [] });
  });

  test('code is highlighted, a formula typeset and a diagram drawn in strict mode', async ({ openPage, host, copilot, problems }) => {
    const answer = [
      '```ts',
      'const x: number = 1;',
      '```',
      '',
      '$$',
      '\\int_0^1 x\\,dx',
      '$$',
      '',
      '```mermaid',
      'graph TD',
      '  A[Start] --> B["<img src=x onerror=window.__pwned=1>"]',
      '  click A "javascript:window.__pwned=2"',
      '```',
    ].join('\n');
    copilot.script = () => [started(), ...text('m1', answer), finished()];
    const page = await openChat(openPage, host);
    await ask(page, 'show');
    const md = page.getByTestId('assistant-message').getByTestId('md');
    await expect(md.locator('code.hljs')).toContainText('const x');
    await expect(md.locator('.hljs-keyword').first()).toHaveText('const');
    await expect(md.locator('.katex-display')).toHaveCount(1);
    await expect(md.getByTestId('md-mermaid').locator('svg')).toHaveCount(1, { timeout: 15_000 });
    // Strict mode strips event attributes and script addresses from labels and click bindings.
    await expect(md.getByTestId('md-mermaid').locator('[onerror], a[href^="javascript"], script')).toHaveCount(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    // The diagram library parses a label's markup in the page to measure it; the page's policy
    // refuses the handler that markup carries, which is all that may be reported.
    expect(problems.errors).toEqual([]);
    for (const v of problems.violations) expect(v).toBe('[csp-violation] script-src-attr inline');
  });

  test('a long code block highlights the pieces on the screen, and the others once scrolled to', async ({ openPage, host, copilot }) => {
    // 1,200 lines without a blank one: six pieces of 200 lines, at most two of them on the screen.
    let code = '';
    for (let i = 0; i < 1200; i++) code += `const value_${i} = compute(${i}, "text");\n`;
    copilot.script = () => [started(), ...text('m1', '```ts\n' + code + '```\nEND-OF-CODE'), finished()];
    const page = await openChat(openPage, host);
    await ask(page, 'long');
    await idle(page);
    const pieces = page.getByTestId('assistant-message').getByTestId('md-code-block').locator('[data-piece]');
    await expect(pieces).toHaveCount(6);
    const highlighted = async () => {
      const out: boolean[] = [];
      for (let i = 0; i < 6; i++) out.push((await pieces.nth(i).locator('.hljs-keyword').count()) > 0);
      return out;
    };
    await expect.poll(async () => (await highlighted()).some(Boolean)).toBe(true);
    const plain = (await highlighted()).indexOf(false);
    expect(plain).not.toBe(-1);
    await pieces.nth(plain).scrollIntoViewIfNeeded();
    await expect(pieces.nth(plain).locator('.hljs-keyword').first()).toBeVisible();
  });

  test('a reasoning block is open while it streams and closes when it ends', async ({ openPage, host, copilot }) => {
    const held = copilot.holdRun();
    const page = await openChat(openPage, host);
    await ask(page, 'think');
    held.send([started(), { type: 'REASONING_START', messageId: 'rs' }, { type: 'REASONING_MESSAGE_START', messageId: 'rs', role: 'reasoning' }, { type: 'REASONING_MESSAGE_CONTENT', messageId: 'rs', delta: 'Let me see' }]);
    const block = page.getByTestId('reasoning-block');
    await expect(block).toContainText('Let me see');
    await expect(block).toHaveAttribute('open', '');
    held.end([{ type: 'REASONING_MESSAGE_END', messageId: 'rs' }, { type: 'REASONING_END', messageId: 'rs' }, ...text('m1', 'Done.'), finished()]);
    await expect(page.getByTestId('assistant-message')).toContainText('Done.');
    await expect(block).not.toHaveAttribute('open');
  });
});

test.describe('failed runs show their error text', () => {
  for (const c of [
    { name: 'RUN_ERROR after some text', events: [started(), ...text('m1', 'Partial answer'), { type: 'RUN_ERROR', message: 'Invalid API key' }], shows: 'Invalid API key', kept: 'Partial answer' },
    { name: 'no model at the service', events: [{ type: 'RUN_ERROR', message: 'No LLM model configured. Please add a model in settings.' }], shows: 'No LLM model configured. Please add a model in settings.' },
    { name: 'a stream that breaks the order rules', events: [{ type: 'TEXT_MESSAGE_START', messageId: 'm', role: 'assistant' }], shows: /RUN_STARTED/ },
  ]) {
    test(c.name, async ({ openPage, host, copilot }) => {
      copilot.script = () => c.events as AgUiEvent[];
      const page = await openChat(openPage, host);
      await ask(page, 'go');
      await expect(page.getByTestId('chat-run-error')).toContainText(c.shows);
      if (c.kept) await expect(page.getByTestId('assistant-message')).toContainText(c.kept);
      await idle(page);
      await expect(page.getByTestId('user-message')).toHaveText('go');
    });
  }
});

test('a tool call that keeps failing starts one further run per user message, never more', async ({ openPage, host, copilot }) => {
  let n = 0;
  copilot.script = () => [started(), ...toolCall(`c${++n}`, 'execute_cmd', { cmd: 'stat fps' }), { type: 'RUN_ERROR', message: 'provider failed' }];
  const page = await openChat(openPage, host);
  await ask(page, 'fps');
  await expect.poll(() => runs(copilot).length).toBe(2);
  await idle(page);
  const followUp = runs(copilot)[1].body.body.messages;
  expect(followUp.at(-1)).toMatchObject({ role: 'tool', toolCallId: 'c1', content: '' });
  await expect(page.getByTestId('chat-run-error')).toHaveCount(2);
  await ask(page, 'again');
  await expect.poll(() => runs(copilot).length).toBe(4);
  await idle(page);
  expect(runs(copilot)).toHaveLength(4);
});

test('stop (button or Escape) posts the cancel and the run ends quietly when the service ends the stream', async ({ openPage, host, copilot }) => {
  const held = copilot.holdRun();
  copilot.cancelAnswer = { success: true, message: 'Cancellation triggered' };
  const page = await openChat(openPage, host);
  const lines = consoleOf(page);
  await ask(page, 'long one');
  await held.started;
  held.send([started(), { type: 'TEXT_MESSAGE_START', messageId: 'm1', role: 'assistant' }, { type: 'TEXT_MESSAGE_CONTENT', messageId: 'm1', delta: 'Working' }]);
  await expect(page.getByTestId('assistant-message')).toContainText('Working');
  await page.getByTestId('chat-send-button').click();
  await expect.poll(() => copilot.cancelled).toBe(1);
  await expect.poll(() => lines.map((l) => l.text())).toContain('[SafeCopilotChat] Backend cancel result: success');
  await expect(page.getByTestId('chat-send-button')).toHaveAttribute('data-state', 'stop');
  held.end([{ type: 'TEXT_MESSAGE_END', messageId: 'm1' }, { type: 'RUN_ERROR', message: 'Generation cancelled by user' }]);
  // The user's own stop is a quiet line, not an error.
  await expect(page.getByTestId('chat-run-stopped')).toHaveText('Stopped');
  await expect(page.getByTestId('chat-run-error')).toHaveCount(0);
  await idle(page);
  // Stop with nothing running at the service.
  copilot.cancelAnswer = { success: false, message: 'No active stream to cancel' };
  const second = copilot.holdRun();
  await ask(page, 'again');
  await second.started;
  // Escape stops what the page shows running: the request can reach the service before the page
  // has drawn its run.
  await expect(page.getByTestId('chat-send-button')).toHaveAttribute('data-state', 'stop');
  await page.getByTestId('chat-input').press('Escape');
  await expect.poll(() => lines.map((l) => l.text())).toContain('[SafeCopilotChat] Backend cancel result: no active stream');
  second.end([started(), finished()]);
  await idle(page);
});

test('a new chat during a run stops reading it, empties the conversation and connects a new thread', async ({ openPage, host, copilot }) => {
  const held = copilot.holdRun();
  const page = await openChat(openPage, host);
  await ask(page, 'first question');
  await held.started;
  held.send([started(), { type: 'TEXT_MESSAGE_START', messageId: 'm1', role: 'assistant' }, { type: 'TEXT_MESSAGE_CONTENT', messageId: 'm1', delta: 'Old answer' }]);
  await expect(page.getByTestId('assistant-message')).toContainText('Old answer');
  await page.getByTestId('new-chat-button').click();
  await page.getByTestId('confirm-dialog-confirm').click();
  const threads = () => copilot.requests.filter((r) => r.body?.method === 'agent/connect').map((r) => r.body.body.threadId);
  await expect.poll(() => threads().length).toBe(2);
  expect(threads()[1]).not.toBe(threads()[0]);
  await expect(page.getByTestId('user-message')).toHaveCount(0);
  await idle(page);
  held.end([{ type: 'TEXT_MESSAGE_CONTENT', messageId: 'm1', delta: ' more' }, { type: 'TEXT_MESSAGE_END', messageId: 'm1' }, finished()]);
  await ask(page, 'second question');
  await expect(page.getByTestId('assistant-message').getByTestId('md')).toHaveText('Hello from the mock copilot.');
  expect(runs(copilot).at(-1)!.body.body).toMatchObject({ threadId: threads()[1], messages: [{ role: 'user', content: 'second question' }] });
});

test.describe('quick-menu hand-over', () => {
  const prompt = (p: unknown) => JSON.stringify({ prompt: p, category: 'blueprint', promptId: 'x' });

  test('a prompt is sent, and the draft comes back once its run has ended', async ({ openPage, host, copilot }) => {
    const page = await openChat(openPage, host);
    await page.getByTestId('chat-input').fill('my draft');
    await expect.poll(() => host.isListening('sidebar', 'quick-menu-prompt')).toBe(true);
    await host.emit('quick-menu-prompt', prompt(' explain this node '));
    await expect(page.getByTestId('user-message')).toHaveText('explain this node');
    await expect(page.getByTestId('assistant-message')).toContainText('Hello from the mock copilot.');
    await expect(page.getByTestId('chat-input')).toHaveValue('my draft');
    expect(runs(copilot)).toHaveLength(1);
  });

  test('two prompts in a row keep a draft typed between them, which is never sent', async ({ openPage, host, copilot }) => {
    const page = await openChat(openPage, host);
    await expect.poll(() => host.isListening('sidebar', 'quick-menu-prompt')).toBe(true);
    await host.emit('quick-menu-prompt', prompt('first prompt'));
    await expect(page.getByTestId('user-message')).toHaveText('first prompt');
    await idle(page);
    await page.getByTestId('chat-input').click();
    await page.keyboard.type('typed between', { delay: 0 });
    await host.emit('quick-menu-prompt', prompt('second prompt'));
    await expect(page.getByTestId('user-message')).toHaveText(['first prompt', 'second prompt']);
    await idle(page);
    await expect(page.getByTestId('chat-input')).toHaveValue('typed between');
    expect(runs(copilot).map((r) => r.body.body.messages.at(-1).content)).toEqual(['first prompt', 'second prompt']);
  });

  for (const c of [
    { name: 'blank prompt', payload: prompt('   '), log: '[useQuickMenuEvents] Empty prompt, ignoring' },
    { name: 'payload that is not JSON', payload: '{oops', log: '[useQuickMenuEvents] Failed to process prompt:' },
  ]) {
    test(`a ${c.name} is ignored`, async ({ openPage, host, copilot }) => {
      const page = await openChat(openPage, host);
      const lines = consoleOf(page);
      await expect.poll(() => host.isListening('sidebar', 'quick-menu-prompt')).toBe(true);
      await host.emit('quick-menu-prompt', c.payload);
      await expect.poll(() => lines.some((l) => l.text().startsWith(c.log))).toBe(true);
      expect(runs(copilot)).toHaveLength(0);
    });
  }

  test('a prompt while a run streams shows the busy notice and is dropped', async ({ openPage, host, copilot }) => {
    const held = copilot.holdRun();
    const page = await openChat(openPage, host);
    await ask(page, 'busy');
    await held.started;
    await host.emit('quick-menu-prompt', prompt('second'));
    await expect(page.getByTestId('tool-executing-toast')).toHaveText('AI is currently responding. Please wait for it to finish before sending a new request.');
    held.end([started(), finished()]);
    await idle(page);
    expect(runs(copilot)).toHaveLength(1);
  });

  test('"show-sidebar" shows the window and focuses the input', async ({ openPage, host }) => {
    host.handle('show_sidebar', () => null);
    const page = await openChat(openPage, host);
    await expect.poll(() => host.isListening('sidebar', 'show-sidebar')).toBe(true);
    await host.emit('show-sidebar');
    await expect.poll(() => host.callsOf('show_sidebar').length).toBe(1);
    await expect(page.getByTestId('chat-input')).toBeFocused();
  });
});

test.describe('tool panels', () => {
  test('a running call shows its panel, then its outcome; renderers log only tool and status at debug level', async ({ openPage, host, copilot }) => {
    const held = copilot.holdRun();
    const page = await openChat(openPage, host);
    const lines = consoleOf(page);
    await ask(page, 'run python');
    await held.started;
    const code = `import unreal\nprint("secret-${'x'.repeat(60)}")`;
    held.send([started(), ...toolCall('c1', 'execute_python', { code }).slice(0, 2)]);
    const panel = page.getByTestId('tool-call-execute_python');
    await expect(panel.getByTestId('tool-title')).toHaveText('Executing Python in UE Editor');
    await expect(panel.getByTestId('tool-code')).toHaveText(`${code.slice(0, 60)}...`);
    await expect(panel.getByTestId('tool-hint')).toBeVisible();
    held.end([
      { type: 'TOOL_CALL_RESULT', messageId: 'r1', toolCallId: 'c1', content: JSON.stringify({ success: true, data: { success: true, output: 'secret output' } }), role: 'tool' },
      { type: 'TOOL_CALL_END', toolCallId: 'c1' },
      finished(),
    ]);
    await expect(panel.getByTestId('tool-title')).toHaveText('Execution Succeeded');
    await expect(panel.getByTestId('tool-output-toggle')).toHaveText('▶ Execution Output (13 chars)');
    await panel.getByTestId('tool-output-toggle').click();
    await expect(panel.getByTestId('tool-output')).toHaveText('secret output');
    const renderLines = lines.filter((l) => l.text().includes('render]'));
    expect(renderLines.length).toBeGreaterThan(0);
    for (const l of renderLines) {
      expect(l.type()).toBe('debug');
      expect(l.text()).not.toContain('secret');
    }
  });

  test('each tool draws its outcome from a recorded stream', async ({ openPage, host, copilot }) => {
    const long = Array.from({ length: 30 }, (_, i) => `line ${i} ${'y'.repeat(40)}`).join('\n');
    copilot.script = () => [
      started(),
      ...toolCall('a', 'execute_python', { code: 'x' }, { success: true, data: { success: true, status: 'started', executionId: 'e-7' } }),
      ...toolCall('b', 'search_ue_skills', { query: 'light' }, { success: true, data: { results: [{ module: 'lighting_skill' }] } }),
      ...toolCall('c', 'load_skill_rules', { modules: '["a","b"]' }, { success: true, data: { modules: ['a', 'b'] } }),
      ...toolCall('d', 'execute_ue_skill', { module: 'm', function: 'f' }, { success: false, error: 'ue_not_connected: editor not connected' }),
      ...toolCall('e', 'execute_cmd', { cmd: 'stat fps' }, { success: true, data: { success: true, output: long } }),
      ...toolCall('f', 'search_node_templates', { query: 'print' }, { success: true, data: { count: 0, results: [] } }),
      ...toolCall('g', 'search_blueprint_nodes', { query: 'add' }, 'not json'),
      ...toolCall('h', 'show_blueprint', { path: '/Game/BP' }, { success: true }),
      finished(),
    ];
    const page = await openChat(openPage, host);
    await ask(page, 'all');
    await idle(page);
    const title = (name: string) => page.getByTestId(`tool-call-${name}`).getByTestId('tool-title');
    await expect(title('execute_python')).toHaveText('Python execution started (ID: e-7)');
    await expect(title('search_ue_skills')).toHaveText('Search Complete — 1 result(s) found');
    await expect(title('load_skill_rules')).toHaveText('Rules Loaded — 2 module(s)');
    await expect(title('execute_ue_skill')).toHaveText('Execution Failed');
    await expect(title('execute_cmd')).toHaveText('Command Executed Successfully');
    await expect(title('search_node_templates')).toHaveText('Search Complete — 0 node template(s) found');
    await expect(page.getByTestId('tool-call-search_blueprint_nodes')).toBeEmpty();
    await expect(page.getByTestId('tool-generic')).toContainText('show_blueprint');
    const failure = page.getByTestId('tool-call-execute_ue_skill');
    await failure.getByTestId('tool-output-toggle').click();
    await expect(failure.getByTestId('tool-output')).toHaveText('ue_not_connected: editor not connected');
    const cmd = page.getByTestId('tool-call-execute_cmd');
    await expect(cmd.getByTestId('tool-output-toggle')).toHaveText(`▶ Command Output (${long.length} chars, 30 lines)`);
    await cmd.getByTestId('tool-output-toggle').click();
    const shown = await cmd.getByTestId('tool-output').textContent();
    expect(shown).toBe(`${long.split('\n').slice(0, 20).join('\n')}\n... (content truncated)`);
    // No further run: every call was answered.
    expect(runs(copilot)).toHaveLength(1);
  });
});
