// The chat as people type into it and read it, in the real program (headless, its pages served
// by the browser back end) with a scripted OpenAI-style provider on 127.0.0.1: keys typed at full
// speed reach the provider whole, with or without a long answer on screen; Enter never stops an
// answer; the send key of the hotkey settings; where the focus goes; following the output; the
// errors as the user reads them; and how fast long answers are drawn (figures printed). One
// program and one page for the whole file, to keep its wall time small. Needs DROVELITH_PROGRAM.
import { test, expect, type Browser, type Page, type Response } from '@playwright/test';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PROGRAM, startProgram, type Program } from '../harness/program';

test.skip(!PROGRAM, 'DROVELITH_PROGRAM names the built program');
test.describe.configure({ mode: 'serial' });

// ---- the provider ---------------------------------------------------------------------------

interface Chat {
  messages: Array<{ role: string; content?: unknown }>;
}

type Answer = (res: ServerResponse) => Promise<void>;

const chunk = (delta: object, finish: string | null = null) =>
  `data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', created: 1, model: 'e2e-model', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;

// Opens a gate the answer waits at.
class Gate {
  open!: () => void;
  readonly opened = new Promise<void>((resolve) => (this.open = resolve));
}

class Provider {
  readonly chats: Chat[] = [];
  // How the next chat requests are answered, first to last; the last one stays.
  answers: Answer[] = [];
  lastWriteAt = 0;
  private server!: Server;

  static async start(): Promise<Provider> {
    const p = new Provider();
    p.server = createServer((req, res) => void p.answer(req, res));
    await new Promise<void>((resolve) => p.server.listen(0, '127.0.0.1', resolve));
    return p;
  }

  get origin(): string {
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
  }

  lastUserText(): unknown {
    return this.chats.at(-1)?.messages.filter((m) => m.role === 'user').at(-1)?.content;
  }

  // An answer in these text deltas; before the delta at index `at` it waits for `gate`. With
  // `overMs` the deltas are spread over that time, a batch every 10 ms.
  text(deltas: string[], gates: Array<{ at: number; gate: Gate }> = [], overMs = 0): Answer {
    return async (res) => {
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      res.write(chunk({ role: 'assistant', content: '' }));
      const batch = overMs > 0 ? Math.ceil(deltas.length / (overMs / 10)) : deltas.length;
      for (let i = 0; i < deltas.length; i++) {
        const g = gates.find((x) => x.at === i);
        if (g) await g.gate.opened;
        if (i > 0 && i % batch === 0) await new Promise((resolve) => setTimeout(resolve, 10));
        res.write(chunk({ content: deltas[i] }));
      }
      // The usage chunk the request asks for: no choices, the counts.
      const usage = { prompt_tokens: 1200, completion_tokens: deltas.length, prompt_tokens_details: { cached_tokens: 1024 } };
      res.end(chunk({}, 'stop') + `data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', created: 1, model: 'e2e-model', choices: [], usage })}\n\n` + 'data: [DONE]\n\n');
      this.lastWriteAt = Date.now();
    };
  }

  failure(status: number, body: object): Answer {
    return async (res) => {
      res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(body));
    };
  }

  close(): Promise<void> {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  private async answer(req: IncomingMessage, res: ServerResponse): Promise<void> {
    let body = '';
    for await (const part of req) body += part;
    if (req.method === 'GET' && req.url === '/docs') return void res.writeHead(200, { 'content-type': 'text/plain' }).end('the docs');
    if (req.method !== 'POST' || req.url !== '/v1/chat/completions') return void res.writeHead(404).end();
    this.chats.push(JSON.parse(body) as Chat);
    const answer = this.answers.length > 1 ? this.answers.shift()! : this.answers[0];
    await answer(res);
  }
}

// ---- the page -------------------------------------------------------------------------------

// Calls a command of the program through the page's host object, as the page's own bridge does.
async function hostInvoke(page: Page, cmd: string, args: object = {}): Promise<unknown> {
  return page.evaluate(
    ([cmd, args]) =>
      new Promise((resolve, reject) => {
        const host = (window as unknown as { __DROVELITH_HOST__: { post(m: string): void; receive: ((m: string | object) => void) | null } }).__DROVELITH_HOST__;
        const id = 1_000_000 + Math.floor(Math.random() * 1_000_000);
        const previous = host.receive;
        host.receive = (raw) => {
          const m = (typeof raw === 'string' ? JSON.parse(raw) : raw) as { kind: string; id: number; ok: boolean; value: unknown; error: string };
          if (m.kind !== 'reply' || m.id !== id) return previous?.(raw);
          host.receive = previous;
          if (m.ok) resolve(m.value);
          else reject(new Error(m.error));
        };
        host.post(JSON.stringify({ kind: 'invoke', id, cmd, args }));
      }),
    [cmd, args] as const,
  );
}

let root: string;
let provider: Provider;
let program: Program | undefined;
let page: Page;
let errors: string[] = [];

const input = () => page.getByTestId('chat-input');
const sendButton = () => page.getByTestId('chat-send-button');
const idle = () => expect(sendButton()).toHaveAttribute('data-state', 'send', { timeout: 30_000 });
const lastAnswer = () => page.getByTestId('assistant-message').last();

// The stream of the next run, read whole once the run has ended.
const nextRun = (): Promise<Response> =>
  page.waitForResponse((r) => r.url().endsWith('/copilot') && (r.request().postData() ?? '').includes('"agent/run"'), { timeout: 60_000 });

async function newChat(): Promise<void> {
  await page.getByTestId('new-chat-button').click();
  await page.getByTestId('confirm-dialog-confirm').click();
  await expect(page.getByTestId('user-message')).toHaveCount(0);
}

test.beforeAll(async ({ browser }: { browser: Browser }) => {
  test.setTimeout(90_000);
  root = mkdtempSync(join(tmpdir(), 'drovelith-chat-'));
  mkdirSync(join(root, 'home'));
  provider = await Provider.start();
  provider.answers = [provider.text(['ok'])];
  program = await startProgram({ root, config: join(root, 'config'), data: join(root, 'data') });
  page = await browser.newPage();
  page.on('pageerror', (e) => errors.push(e.message));
  // Main-thread tasks over 50 ms, as the browser reports them.
  await page.addInitScript(() => {
    const w = window as unknown as { __longTasks: Array<{ start: number; duration: number }> };
    w.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) w.__longTasks.push({ start: performance.timeOrigin + e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
  });
  await page.goto(program.sidebar);
  await expect(page.getByTestId('welcome-step')).toBeVisible({ timeout: 20_000 });
  const model = {
    id: '',
    name: 'Loopback',
    provider: 'custom',
    model: 'e2e-model',
    apiKey: 'sk-e2e-chat-5e1d',
    baseUrl: `${provider.origin}/v1`,
    apiProtocol: null,
    temperature: 0.7,
    maxTokens: null,
    validated: false,
    lastValidated: null,
    isDefault: true,
    reasoningEffort: null,
  };
  await hostInvoke(page, 'add_llm_model', { model });
});

test.afterAll(async () => {
  await page?.close();
  if (program) await program.stop();
  await provider?.close();
  if (root) rmSync(root, { recursive: true, force: true });
});

test.afterEach(() => {
  expect(errors).toEqual([]);
  errors = [];
});

// ---- typing ---------------------------------------------------------------------------------

const LATIN = 'The quick brown fox jumps over the lazy dog; 0123456789 (Find a jump node) '.repeat(3).slice(0, 199) + '!';
const CJK = '帮我找一个打印字符串的节点，并连接到事件图表上。'.repeat(9).slice(0, 200);

async function typeAndSend(text: string): Promise<void> {
  await input().click();
  await page.keyboard.type(text, { delay: 0 });
  await expect(input()).toHaveValue(text);
  const run = nextRun();
  await page.keyboard.press('Enter');
  await expect(input()).toHaveValue('');
  await expect.poll(() => provider.lastUserText()).toBe(text);
  expect(await (await run).text()).toContain('RUN_FINISHED');
  await idle();
}

test('the wizard closes onto the chat with the input focused', async () => {
  await page.getByTestId('welcome-skip-button').click();
  await expect(page.getByTestId('wizard-overlay')).toHaveCount(0);
  await expect(input()).toBeVisible({ timeout: 20_000 });
  await expect(input()).toBeFocused();
});

test('200 characters typed at full speed reach the provider whole, Latin and CJK, in an empty chat', async () => {
  for (const text of [LATIN, CJK]) {
    await typeAndSend(text);
    await expect(page.getByTestId('user-message').last()).toHaveText(text);
    // Sent from the keyboard, the focus stays in the input.
    await expect(input()).toBeFocused();
  }
});

test('a composition (Chinese input), pasted text and Enter right after fill() are kept whole', async () => {
  await newChat();
  await input().click();
  const cdp = await page.context().newCDPSession(page);
  for (const [pinyin, word] of [['lan', '蓝'], ['tu', '图'], ['jiedian', '节点']]) {
    for (let i = 1; i <= pinyin.length; i++) await cdp.send('Input.imeSetComposition', { text: pinyin.slice(0, i), selectionStart: i, selectionEnd: i });
    // Enter while composing belongs to the composition, never to sending.
    await cdp.send('Input.insertText', { text: word });
  }
  await expect(input()).toHaveValue('蓝图节点');
  expect(provider.chats.length).toBeGreaterThan(0);
  const before = provider.chats.length;
  await page.keyboard.insertText(' pasted: ' + LATIN.slice(0, 60));
  await expect(input()).toHaveValue('蓝图节点 pasted: ' + LATIN.slice(0, 60));
  expect(provider.chats.length).toBe(before);
  await input().fill('filled then Enter');
  const run = nextRun();
  await input().press('Enter');
  await expect.poll(() => provider.lastUserText()).toBe('filled then Enter');
  await run;
  await idle();
  await cdp.detach();
});

// ---- long answers ---------------------------------------------------------------------------

function codeAnswer(bytes: number): string[] {
  const line = 'const value_%i = compute(%i, "some text in the line");  // a comment\n';
  let body = '';
  for (let i = 0; body.length < bytes; i++) body += line.replaceAll('%i', String(i));
  const text = '```ts\n' + body + '```\nEND-OF-CODE';
  const deltas: string[] = [];
  for (let i = 0; i < text.length; i += 100) deltas.push(text.slice(i, i + 100));
  return deltas;
}

function linesAnswer(count: number): string[] {
  const deltas: string[] = [];
  for (let i = 0; i < count; i++) {
    const k = i % 50;
    const line =
      k === 0 ? `## Section ${i / 50}\n\n`
      : k < 20 ? `- item ${i} with **bold** and \`code\` text\n`
      : k === 20 ? '\n| a | b |\n|---|---|\n'
      : k < 30 ? `| cell ${i} | value ${i} |\n`
      : k === 30 ? '\n```py\n'
      : k < 40 ? `print("line ${i}")\n`
      : k === 40 ? '```\n\n'
      : `Paragraph line ${i} of the answer, with a [link](https://example.invalid/${i}) in it.\n`;
    deltas.push(line);
  }
  deltas.push('\nEND-OF-LINES');
  return deltas;
}

interface Figures {
  events: number;
  kib: number;
  streamMs: number;
  renderedAfterLastEventMs: number;
  longTasks: number;
  maxTaskMs: number;
}

// How long the provider takes to send a long answer: about 70 KB/s, some hundred times what a
// model streams, yet not everything in one burst.
const STREAM_MS = 3000;

// Streams the answer, waits until it is drawn whole and the run is over, and measures.
async function measure(deltas: string[], marker: string): Promise<Figures> {
  provider.answers = [provider.text(deltas, [], STREAM_MS)];
  await page.evaluate(() => ((window as unknown as { __longTasks: unknown[] }).__longTasks.length = 0));
  const asked = Date.now();
  await input().fill(`long answer ${marker}`);
  const run = nextRun();
  await input().press('Enter');
  const handle = await page.waitForFunction(
    (marker) => {
      // The marker ends the answer: its last block is enough to read (the whole text each frame
      // would cost the page more than drawing it).
      const answers = document.querySelectorAll('[data-testid="assistant-message"] [data-testid="md"]');
      const last = answers[answers.length - 1]?.lastElementChild;
      const done = document.querySelector('[data-testid="chat-send-button"]')?.getAttribute('data-state') === 'send';
      return done && last?.textContent?.includes(marker) ? Date.now() : false;
    },
    marker,
    { timeout: 60_000, polling: 'raf' },
  );
  const drawnAt = (await handle.jsonValue()) as number;
  await run;
  const tasks = await page.evaluate((from) => (window as unknown as { __longTasks: Array<{ start: number; duration: number }> }).__longTasks.filter((t) => t.start >= from), asked);
  return {
    events: deltas.length,
    kib: Math.round(deltas.join('').length / 1024),
    streamMs: provider.lastWriteAt - asked,
    renderedAfterLastEventMs: drawnAt - provider.lastWriteAt,
    longTasks: tasks.length,
    maxTaskMs: Math.round(Math.max(0, ...tasks.map((t) => t.duration))),
  };
}

// The goals: drawn whole within 1 s of the last event, no main-thread task over 100 ms. They are
// met with the machine to itself; with the other suites, builds and a sanitizer-built program on
// the same two cores, a task of the page is held up by other processes (tasks of 0.7-1.9 s were
// seen there), so each answer gets up to three runs, the figures of every run are printed with
// the verdict, and the suite fails only when drawing falls back to parsing the whole answer
// again: past a ceiling on the time after the last event that the page without incremental
// drawing broke on a quiet machine (16 s for the code block, 18.8 s for the 5,000 lines). The
// longest task is a figure to read, not a check: on a loaded machine it measures the machine.
const GOALS = { afterLastEventMs: 1000, taskMs: 100 };
const CEILINGS = { afterLastEventMs: 10_000 };
const within = (f: Figures, limits: typeof GOALS) => f.renderedAfterLastEventMs < limits.afterLastEventMs && f.maxTaskMs < limits.taskMs;

async function measureBest(name: string, deltas: () => string[], marker: string): Promise<Figures> {
  let best: Figures | undefined;
  const score = (f: Figures) => f.maxTaskMs + f.renderedAfterLastEventMs;
  for (let run = 1; run <= 3 && !(best && within(best, GOALS)); run++) {
    await newChat();
    const f = await measure(deltas(), marker);
    console.log(`[chat bench] ${name} over ${STREAM_MS} ms, run ${run}: ${JSON.stringify(f)} within goals: ${within(f, GOALS) ? 'yes' : 'no'}`);
    if (!best || (within(f, GOALS) && !within(best, GOALS)) || score(f) < score(best)) best = f;
  }
  return best!;
}

test('long answers are drawn as they stream, their figures printed against the goals', async () => {
  test.setTimeout(180_000);
  const code = await measureBest('200 KB code block', () => codeAnswer(200 * 1024), 'END-OF-CODE');
  const lines = await measureBest('5,000-line answer', () => linesAnswer(5000), 'END-OF-LINES');
  await expect(lastAnswer().locator('table').first()).toBeVisible();
  await expect(lastAnswer().locator('h2')).toHaveCount(100);
  await expect(lastAnswer()).toContainText('Paragraph line 4999 of the answer');
  for (const f of [code, lines]) expect(f.renderedAfterLastEventMs).toBeLessThan(CEILINGS.afterLastEventMs);
});

test('with a 200 KB answer on screen, 200 characters typed at full speed reach the provider whole', async () => {
  test.setTimeout(90_000);
  await newChat();
  provider.answers = [provider.text(codeAnswer(200 * 1024)), provider.text(['ok'])];
  await input().fill('the big one');
  await input().press('Enter');
  await expect(lastAnswer()).toContainText('END-OF-CODE', { timeout: 60_000 });
  await idle();
  await typeAndSend(LATIN);
  await typeAndSend(CJK);
});

// ---- runs -----------------------------------------------------------------------------------

test('Enter while an answer streams keeps the draft and the run finishes; Enter after it sends the draft', async () => {
  await newChat();
  const gate = new Gate();
  provider.answers = [provider.text(['First part. ', 'Second part.'], [{ at: 1, gate }]), provider.text(['ok'])];
  const run = nextRun();
  await input().fill('question one');
  await input().press('Enter');
  await expect(lastAnswer()).toContainText('First part.');
  await page.keyboard.type('question two', { delay: 0 });
  await page.keyboard.press('Enter');
  await expect(sendButton()).toHaveAttribute('data-state', 'stop');
  await expect(sendButton()).toHaveAttribute('aria-label', 'Stop');
  await expect(input()).toHaveValue('question two');
  gate.open();
  expect(await (await run).text()).toContain('RUN_FINISHED');
  await expect(lastAnswer()).toContainText('First part. Second part.');
  await expect(page.getByTestId('chat-run-stopped')).toHaveCount(0);
  await idle();
  await expect(input()).toHaveValue('question two');
  await input().press('Enter');
  await expect.poll(() => provider.lastUserText()).toBe('question two');
  await idle();
});

test('the send key Ctrl+Enter sends; Enter and Shift+Enter then insert line breaks', async () => {
  await newChat();
  const config = (await hostInvoke(page, 'get_hotkey_config')) as { global: object; local: object };
  await hostInvoke(page, 'update_hotkey_config', { config: { ...config, local: { sendMessage: 'Ctrl+Enter' } } });
  // The chat reads the key again when the sidebar's page changes.
  await page.getByTestId('settings-button').click();
  await page.getByTestId('page-back').click();
  await expect(input()).toHaveAttribute('data-send-key', 'Ctrl+Enter');
  await input().click();
  await page.keyboard.type('one', { delay: 0 });
  await page.keyboard.press('Enter');
  await page.keyboard.type('two', { delay: 0 });
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('three', { delay: 0 });
  await expect(input()).toHaveValue('one\ntwo\nthree');
  await page.keyboard.press('Control+Enter');
  await expect.poll(() => provider.lastUserText()).toBe('one\ntwo\nthree');
  await idle();
  await hostInvoke(page, 'update_hotkey_config', { config: { ...config, local: { sendMessage: 'Enter' } } });
  await page.getByTestId('settings-button').click();
  await page.getByTestId('page-back').click();
  await expect(input()).toHaveAttribute('data-send-key', 'Enter');
  await input().click();
  await page.keyboard.type('four', { delay: 0 });
  await page.keyboard.press('Control+Enter');
  await page.keyboard.type('five', { delay: 0 });
  await expect(input()).toHaveValue('four\nfive');
  await page.keyboard.press('Enter');
  await expect.poll(() => provider.lastUserText()).toBe('four\nfive');
  await idle();
});

test('the focus is in the input after New Chat (button or Ctrl+N) and after sending with the button', async () => {
  await page.getByTestId('new-chat-button').click();
  await page.getByTestId('confirm-dialog-confirm').click();
  await expect(input()).toBeFocused();
  await page.locator('body').click({ position: { x: 5, y: 5 } });
  await page.keyboard.press('Control+n');
  await page.getByTestId('confirm-dialog-confirm').click();
  await expect(input()).toBeFocused();
  await input().fill('by the button');
  await sendButton().click();
  await expect.poll(() => provider.lastUserText()).toBe('by the button');
  await expect(input()).toBeFocused();
  await idle();
});

test('the view follows the output only while the reader is at the end; "jump to latest" brings it back', async () => {
  await newChat();
  const [second, third] = [new Gate(), new Gate()];
  const para = (i: number) => `Paragraph ${i} of a long answer that fills the view.\n\n`;
  const deltas = Array.from({ length: 240 }, (_, i) => para(i));
  provider.answers = [provider.text(deltas, [{ at: 80, gate: second }, { at: 160, gate: third }])];
  const view = page.getByTestId('chat-messages');
  const gap = () => view.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
  await input().fill('long');
  await input().press('Enter');
  await expect(lastAnswer()).toContainText('Paragraph 79');
  await expect.poll(gap).toBeLessThan(10);
  await expect(page.getByTestId('chat-jump-latest')).toHaveCount(0);
  // The reader scrolls up: more output does not move the view.
  await view.hover();
  await page.mouse.wheel(0, -600);
  await expect(page.getByTestId('chat-jump-latest')).toBeVisible();
  const top = await view.evaluate((el) => el.scrollTop);
  second.open();
  await expect(lastAnswer()).toContainText('Paragraph 159');
  await page.waitForTimeout(150);
  expect(await view.evaluate((el) => el.scrollTop)).toBe(top);
  await page.getByTestId('chat-jump-latest').click();
  await expect.poll(gap).toBeLessThan(10);
  await expect(page.getByTestId('chat-jump-latest')).toHaveCount(0);
  third.open();
  await expect(lastAnswer()).toContainText('Paragraph 239');
  await idle();
  await expect.poll(gap).toBeLessThan(10);
});

test('a provider error shows its status and message in words; the user\'s stop is a quiet "Stopped"', async () => {
  await newChat();
  provider.answers = [provider.failure(401, { error: { message: 'Incorrect API key provided: sk-e2e***5e1d.', type: 'invalid_request_error', code: 'invalid_api_key' } })];
  await input().fill('with a bad key');
  await input().press('Enter');
  const box = page.getByTestId('chat-run-error');
  await expect(box).toContainText('401 Unauthorized: Incorrect API key provided');
  await expect(box).not.toContainText('{');
  await idle();

  const gate = new Gate();
  provider.answers = [provider.text(['Working on it', ' and more'], [{ at: 1, gate }])];
  await input().fill('stop me');
  await input().press('Enter');
  await expect(lastAnswer()).toContainText('Working on it');
  const cancel = page.waitForResponse((r) => r.url().endsWith('/copilot/cancel'));
  await page.keyboard.press('Escape');
  expect(((await (await cancel).json()) as { success?: boolean }).success).toBe(true);
  // The service ends the run once the provider's next piece shows it the cancel.
  gate.open();
  await expect(page.getByTestId('chat-run-stopped')).toBeVisible({ timeout: 15_000 });
  await idle();
  await expect(box).toHaveCount(1);
  await expect(lastAnswer()).toContainText('Working on it');
});

test('a link in an answer opens in the browser where the program has no opener', async () => {
  await newChat();
  provider.answers = [provider.text([`See [the docs](${provider.origin}/docs).`])];
  await input().fill('link please');
  await input().press('Enter');
  const link = lastAnswer().getByRole('link', { name: 'the docs' });
  await expect(link).toBeVisible();
  await idle();
  const opened = page.context().waitForEvent('page');
  await link.click();
  const tab = await opened;
  await tab.waitForLoadState();
  expect(tab.url()).toBe(`${provider.origin}/docs`);
  await tab.close();
  await expect(lastAnswer().getByTestId('md-link-failed')).toHaveCount(0);
});
