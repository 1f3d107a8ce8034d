// The conversation history in the real program (headless, its pages served by the browser back
// end) with a scripted OpenAI-style provider on 127.0.0.1: two chats, a reload, both listed; the
// first opened and continued, the provider's request carrying its earlier messages; search,
// rename, export and delete as the history page offers them, each checked after a reload too.
// One program and one page for the whole file. Needs DROVELITH_PROGRAM.
import { test, expect, type Browser, type Page } from '@playwright/test';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { PROGRAM, completionChunk, invokeOn, makeFolders, startProgram, startProvider, type Folders, type LoopbackProvider, type Program } from '../harness/program';

test.skip(!PROGRAM, 'DROVELITH_PROGRAM names the built program');
test.describe.configure({ mode: 'serial' });

interface Chat {
  messages: Array<{ role: string; content?: unknown }>;
}

let folders: Folders;
let downloads: string;
let provider: LoopbackProvider;
let program: Program | undefined;
let page: Page;
let errors: string[] = [];
const chats: Chat[] = [];

// The answer to each question: the words after "answer:" in the question, so that every chat's
// answer is its own.
function answerOf(chat: Chat): string {
  const last = chat.messages.filter((m) => m.role === 'user').at(-1)?.content;
  if (chat.messages.at(-1)?.role === 'tool') return `Answer to ${String(last)}: the search is done`;
  return `Answer to ${String(last)}: use a Timeline node`;
}

const input = () => page.getByTestId('chat-input');
const idle = () => expect(page.getByTestId('chat-send-button')).toHaveAttribute('data-state', 'send', { timeout: 30_000 });
const items = () => page.getByTestId('history-item');
const item = (title: string) => items().filter({ has: page.getByTestId('history-title').getByText(title, { exact: true }) });

async function ask(text: string): Promise<void> {
  await input().click();
  await page.keyboard.type(text, { delay: 0 });
  const run = page.waitForResponse((r) => r.url().endsWith('/copilot') && (r.request().postData() ?? '').includes('"agent/run"'));
  await page.keyboard.press('Enter');
  expect(await (await run).text()).toContain('RUN_FINISHED');
  await expect(page.getByTestId('assistant-message').last()).toContainText(`Answer to ${text}`);
  await idle();
}

async function openHistory(): Promise<void> {
  await page.getByTestId('history-button').click();
  await expect(page.getByTestId('history-page')).toBeVisible();
}

async function reload(): Promise<void> {
  await page.reload();
  await expect(input()).toBeVisible({ timeout: 20_000 });
}

test.beforeAll(async ({ browser }: { browser: Browser }) => {
  test.setTimeout(90_000);
  folders = makeFolders('drovelith-history-');
  downloads = join(folders.root, 'downloads');
  mkdirSync(downloads);
  provider = await startProvider(async (req, res) => {
    let body = '';
    for await (const part of req) body += part;
    if (req.method !== 'POST' || req.url !== '/v1/chat/completions') return void res.writeHead(404).end();
    const chat = JSON.parse(body) as Chat;
    chats.push(chat);
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    // A question that asks for a tool gets a node search (read-only: it runs at once) first.
    const last = chat.messages.at(-1);
    if (last?.role === 'user' && String(last.content).includes('with a tool')) {
      const call = { index: 0, id: 'search-1', type: 'function', function: { name: 'search_blueprint_nodes', arguments: '{"query":"Timeline"}' } };
      return void res.end(completionChunk({ role: 'assistant', tool_calls: [call] }) + completionChunk({}, 'tool_calls') + 'data: [DONE]\n\n');
    }
    res.write(completionChunk({ role: 'assistant', content: '' }));
    for (const word of answerOf(chat).split(/(?<= )/)) res.write(completionChunk({ content: word }));
    res.end(completionChunk({}, 'stop') + 'data: [DONE]\n\n');
  });
  program = await startProgram(folders, { XDG_DOWNLOAD_DIR: downloads });
  page = await browser.newPage();
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(program.sidebar);
  await expect(page.getByTestId('welcome-step')).toBeVisible({ timeout: 20_000 });
  await invokeOn(page, 'add_llm_model', {
    model: {
      id: '', name: 'Loopback', provider: 'custom', model: 'e2e-model', apiKey: 'sk-e2e-history-7a2c', baseUrl: provider.baseUrl,
      apiProtocol: null, temperature: 0.7, maxTokens: null, validated: false, lastValidated: null, isDefault: true, reasoningEffort: null,
    },
  });
  await page.getByTestId('welcome-skip-button').click();
  await expect(input()).toBeVisible({ timeout: 20_000 });
});

test.afterAll(async () => {
  await page?.close();
  if (program) await program.stop();
  await provider?.close();
  if (folders) rmSync(folders.root, { recursive: true, force: true });
});

test.afterEach(() => {
  expect(errors).toEqual([]);
  errors = [];
});

test('two chats are both listed after a reload, newest first', async () => {
  await ask('How do I open a door');
  await page.getByTestId('new-chat-button').click();
  await expect(page.getByRole('dialog')).toContainText('The current conversation stays in History');
  await page.getByTestId('confirm-dialog-confirm').click();
  await expect(page.getByTestId('user-message')).toHaveCount(0);
  await ask('Make the lights flicker');

  await reload();
  await openHistory();
  await expect(items()).toHaveCount(2);
  await expect(page.getByTestId('history-title')).toHaveText(['Make the lights flicker', 'How do I open a door']);
  await expect(page.getByTestId('history-time').first()).toHaveText('now');
  expect(existsSync(join(folders.config, 'cn.drovelith.desktop', 'conversations.db'))).toBe(true);
  expect(statSync(join(folders.config, 'cn.drovelith.desktop', 'conversations.db')).mode & 0o777).toBe(0o600);
});

test('the first chat opens as it was and goes on with its earlier messages sent to the model', async () => {
  await item('How do I open a door').getByTestId('history-open').click();
  await expect(page.getByTestId('history-page')).toHaveCount(0);
  await expect(page.getByTestId('user-message')).toHaveText(['How do I open a door']);
  await expect(page.getByTestId('assistant-message')).toContainText(['Answer to How do I open a door: use a Timeline node']);
  const before = chats.length;
  await ask('And close it again');
  expect(chats.length).toBe(before + 1);
  const sent = chats.at(-1)!.messages.filter((m) => m.role !== 'system').map((m) => [m.role, m.content]);
  expect(sent).toEqual([
    ['user', 'How do I open a door'],
    ['assistant', 'Answer to How do I open a door: use a Timeline node'],
    ['user', 'And close it again'],
  ]);

  await reload();
  await openHistory();
  // The continued chat is the most recent now, and holds all four messages.
  await expect(page.getByTestId('history-title')).toHaveText(['How do I open a door', 'Make the lights flicker']);
  await item('How do I open a door').getByTestId('history-open').click();
  await expect(page.getByTestId('user-message')).toHaveText(['How do I open a door', 'And close it again']);
});

test('search finds a chat by a word of its answers and shows where', async () => {
  await openHistory();
  await page.getByTestId('history-search').click();
  await page.keyboard.type('flicker', { delay: 0 });
  await expect(page.getByTestId('history-title')).toHaveText(['Make the lights flicker']);
  await expect(page.getByTestId('history-snippet')).toContainText('flicker');
  await page.getByTestId('history-search').fill('close it');
  await expect(page.getByTestId('history-title')).toHaveText(['How do I open a door']);
  await page.getByTestId('history-search').fill('nothing like this');
  await expect(page.getByTestId('history-empty')).toBeVisible();
  await page.getByTestId('history-search').fill('');
  await expect(items()).toHaveCount(2);
});

test('a rename is kept, and the export writes Markdown and JSON files', async () => {
  const door = item('How do I open a door');
  await door.getByTestId('history-rename').click();
  await page.getByTestId('history-rename-input').fill('Door chat');
  await page.keyboard.press('Enter');
  await expect(page.getByTestId('history-title')).toHaveText(['Door chat', 'Make the lights flicker']);

  await item('Door chat').getByTestId('history-export').click();
  await page.getByTestId('history-export-markdown').click();
  const markdown = (await invokeOn<{ items: Array<{ id: string }> }>(page, 'list_conversations', {})).items[0].id;
  const file = join(downloads, `Door chat-${markdown.slice(0, 8)}.md`);
  await expect(page.getByTestId('toast')).toContainText(file);
  const text = readFileSync(file, 'utf8');
  expect(text.startsWith('# Door chat\n')).toBe(true);
  expect(text).toContain('## User\n\nAnd close it again\n');
  expect(statSync(file).mode & 0o777).toBe(0o600);

  await item('Door chat').getByTestId('history-export').click();
  await page.getByTestId('history-export-json').click();
  const json = join(downloads, `Door chat-${markdown.slice(0, 8)}.json`);
  await expect(page.getByTestId('toast')).toContainText(json);
  const exported = JSON.parse(readFileSync(json, 'utf8')) as { title: string; messages: Array<{ role: string; content: string }> };
  expect(exported.title).toBe('Door chat');
  expect(exported.messages.map((m) => m.role)).toEqual(['user', 'assistant', 'user', 'assistant']);

  await reload();
  await openHistory();
  await expect(page.getByTestId('history-title')).toHaveText(['Door chat', 'Make the lights flicker']);
});

test('delete asks first, and a deleted chat stays gone', async () => {
  await item('Make the lights flicker').getByTestId('history-delete').click();
  await expect(page.getByRole('dialog')).toContainText('Delete "Make the lights flicker"?');
  await page.getByTestId('confirm-dialog-cancel').click();
  await expect(items()).toHaveCount(2);
  await item('Make the lights flicker').getByTestId('history-delete').click();
  await page.getByTestId('confirm-dialog-confirm').click();
  await expect(page.getByTestId('history-title')).toHaveText(['Door chat']);
  await reload();
  await openHistory();
  await expect(page.getByTestId('history-title')).toHaveText(['Door chat']);
  await page.getByTestId('history-search').fill('flicker');
  await expect(page.getByTestId('history-empty')).toBeVisible();
});

test('a chat with a tool call opens again with its tool card', async () => {
  await page.getByTestId('page-back').click();
  await page.getByTestId('new-chat-button').click();
  await page.getByTestId('confirm-dialog-confirm').click();
  await input().click();
  await page.keyboard.type('Find a node with a tool', { delay: 0 });
  await page.keyboard.press('Enter');
  await expect(page.getByTestId('assistant-message').last()).toContainText('the search is done', { timeout: 30_000 });
  await idle();
  await expect(page.getByTestId('tool-call-search_blueprint_nodes')).toHaveCount(1);

  await reload();
  await openHistory();
  await expect(page.getByTestId('history-title')).toHaveText(['Find a node with a tool', 'Door chat']);
  const before = chats.length;
  await item('Find a node with a tool').getByTestId('history-open').click();
  await expect(page.getByTestId('tool-call-search_blueprint_nodes')).toHaveCount(1);
  await expect(page.getByTestId('assistant-message').last()).toContainText('the search is done');
  // Shown again, the call has its result: the chat starts no run of its own.
  await page.waitForTimeout(300);
  expect(chats.length).toBe(before);
  await idle();
});
