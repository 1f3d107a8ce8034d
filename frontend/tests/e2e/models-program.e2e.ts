// Models as the real program serves them (headless, pages from the browser back end): a local
// model server added without a key, its models offered in the model field; the token usage under
// each answer and the conversation's total, and the context meter of a model given its window;
// the model picker of the input bar; the tool-call
// check and the chat's notice. One program for the file, with a scripted server on 127.0.0.1 that
// speaks like Ollama: its model lists at /v1/models and /api/tags, and chat completions that end
// with the usage chunk.
import { test, expect, type Browser, type Page } from '@playwright/test';
import type { IncomingMessage, ServerResponse } from 'node:http';
import { rmSync } from 'node:fs';
import { completionChunk, invokeOn, makeFolders, PROGRAM, startProgram, startProvider, type Folders, type LoopbackProvider, type Program } from '../harness/program';

test.skip(!PROGRAM, 'DROVELITH_PROGRAM names the built program');
test.describe.configure({ mode: 'serial' });

interface Asked {
  model: string;
  authorization: string | undefined;
  text: unknown;
}

const asked: Asked[] = [];

// Usage per answer: the prompt grows with the conversation, the answer is ten tokens.
const usageOf = (n: number) => ({ prompt_tokens: 1000 * n, completion_tokens: 10, prompt_tokens_details: { cached_tokens: 512 } });

async function answer(req: IncomingMessage, res: ServerResponse): Promise<void> {
  let body = '';
  for await (const part of req) body += part;
  const json = (status: number, value: unknown): void => {
    res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(value));
  };
  if (req.method === 'GET' && req.url === '/v1/models') {
    return json(200, { object: 'list', data: [{ id: 'llama3.2:latest', object: 'model' }, { id: 'qwen2.5-coder:7b', object: 'model' }] });
  }
  if (req.method === 'GET' && req.url === '/api/tags') return json(200, { models: [{ name: 'qwen2.5-coder:7b' }, { name: 'mistral:7b' }] });
  if (req.method !== 'POST' || req.url !== '/v1/chat/completions') return void res.writeHead(404).end();
  const request = JSON.parse(body) as { model: string; messages: Array<{ role: string; content?: unknown }> };
  asked.push({ model: request.model, authorization: req.headers.authorization, text: request.messages.filter((m) => m.role === 'user').at(-1)?.content });
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  res.write(completionChunk({ role: 'assistant', content: `Answer ${asked.length} from ${request.model}.` }));
  res.write(completionChunk({}, 'stop'));
  res.end(`data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', choices: [], usage: usageOf(asked.length) })}\n\ndata: [DONE]\n\n`);
}

let folders: Folders;
let provider: LoopbackProvider;
let program: Program;
let page: Page;
const errors: string[] = [];

test.beforeAll(async ({ browser }: { browser: Browser }) => {
  test.setTimeout(90_000);
  folders = makeFolders('drovelith-models-');
  provider = await startProvider(answer);
  program = await startProgram(folders);
  page = await browser.newPage({ viewport: { width: 420, height: 900 } });
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(program.sidebar);
  await expect(page.getByTestId('welcome-step')).toBeVisible({ timeout: 20_000 });
  await invokeOn(page, 'complete_first_run');
  await page.reload();
});

test.afterAll(async () => {
  await page?.close();
  if (program) await program.stop();
  await provider?.close();
  if (folders) rmSync(folders.root, { recursive: true, force: true });
});

test.afterEach(() => {
  expect(errors).toEqual([]);
});

const input = () => page.getByTestId('chat-input');
const idle = () => expect(page.getByTestId('chat-send-button')).toHaveAttribute('data-state', 'send', { timeout: 30_000 });
// Sends a message and waits until the provider has been asked and the run has ended: right after
// Enter the button can still read "send", before the run has started.
async function send(text: string) {
  const before = asked.length;
  await input().fill(text);
  await input().press('Enter');
  await expect.poll(() => asked.length, { timeout: 30_000 }).toBeGreaterThan(before);
  await idle();
}

test('a local model server is added without a key, its models offered in the model field', async () => {
  await page.getByTestId('go-configure-model').click();
  await page.getByTestId('add-model-button').click();
  await page.locator('#model-name').fill('Local');
  await page.locator('#model-provider').selectOption('ollama');
  await expect(page.locator('#model-baseurl')).toHaveAttribute('placeholder', 'http://127.0.0.1:11434/v1');
  await page.locator('#model-baseurl').fill(provider.baseUrl);
  // Both of the server's lists, each name once.
  const offered = page.getByTestId('local-models').locator('option');
  await expect(offered).toHaveCount(3);
  expect(await offered.evaluateAll((o) => o.map((x) => (x as HTMLOptionElement).value))).toEqual(['llama3.2:latest', 'qwen2.5-coder:7b', 'mistral:7b']);
  await expect(page.locator('#model-identifier')).toHaveAttribute('list', 'model-identifier-offered');
  await expect(page.getByText('Models on the server')).toBeVisible();
  await page.locator('#model-identifier').fill('qwen2.5-coder:7b');
  await page.getByTestId('model-form-save').click();
  await expect(page.getByTestId('toast')).toBeVisible();
  const models = (await invokeOn(page, 'get_llm_models')) as Array<{ provider: string; baseUrl: string | null; hasApiKey: boolean; model: string }>;
  expect(models).toMatchObject([{ provider: 'ollama', baseUrl: provider.baseUrl, hasApiKey: false, model: 'qwen2.5-coder:7b' }]);

  // The chat speaks to it without a key.
  while (await page.getByTestId('page-back').isVisible()) await page.getByTestId('page-back').click();
  await expect(input()).toBeVisible({ timeout: 20_000 });
  await input().fill('hello local');
  await input().press('Enter');
  await expect(page.getByTestId('assistant-message').last()).toContainText('Answer 1 from qwen2.5-coder:7b.');
  await idle();
  expect(asked.at(-1)).toEqual({ model: 'qwen2.5-coder:7b', authorization: undefined, text: 'hello local' });
});

test('a server that does not answer leaves the model field free, saying so', async () => {
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-entry-llm').click();
  await page.getByTestId('add-model-button').click();
  await page.locator('#model-provider').selectOption('lmstudio');
  await page.locator('#model-baseurl').fill('http://127.0.0.1:9/v1');
  await expect(page.getByText('No models found on the server: type the model name')).toBeVisible();
  await expect(page.locator('#model-identifier')).not.toHaveAttribute('list', /.+/);
  await page.getByTestId('model-form-cancel').click();
  while (await page.getByTestId('page-back').isVisible()) await page.getByTestId('page-back').click();
});

test('each answer shows the tokens it took, the conversation its total', async () => {
  await expect(page.getByTestId('answer-usage').last()).toHaveText('Tokens: 1,000 in · 10 out · 512 cached');
  await input().fill('and again');
  await input().press('Enter');
  await expect(page.getByTestId('assistant-message').last()).toContainText('Answer 2 from');
  await idle();
  await expect(page.getByTestId('answer-usage')).toHaveText(['Tokens: 1,000 in · 10 out · 512 cached', 'Tokens: 2,000 in · 10 out · 512 cached']);
  await expect(page.getByTestId('conversation-usage')).toHaveText('This conversation: Tokens: 3,000 in · 20 out · 1,024 cached');
  // In the interface language, numbers included.
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-entry-appearance').click();
  await page.getByTestId('language-select').selectOption('zh-CN');
  while (await page.getByTestId('page-back').isVisible()) await page.getByTestId('page-back').click();
  await expect(page.getByTestId('conversation-usage')).toHaveText('本次对话：Token：输入 3,000 · 输出 20 · 缓存 1,024');
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-entry-appearance').click();
  await page.getByTestId('language-select').selectOption('en');
  while (await page.getByTestId('page-back').isVisible()) await page.getByTestId('page-back').click();
});

test('a model given its context window shows how full the last call left it', async () => {
  // No window yet: no meter.
  await expect(page.getByTestId('conversation-usage')).toBeVisible();
  await expect(page.getByTestId('context-meter')).toHaveCount(0);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-entry-llm').click();
  const local = page.locator('div[data-expanded]').filter({ has: page.getByTestId('model-card-name').getByText('Local', { exact: true }) });
  await local.getByTestId('model-card-toggle').click();
  await local.getByRole('button', { name: 'Edit', exact: true }).click();
  // Not a whole positive number: refused.
  await page.locator('#model-context-window').fill('0');
  await page.getByTestId('model-form-save').click();
  await expect(page.getByText('Context window must be a positive whole number')).toBeVisible();
  await page.locator('#model-context-window').fill('3500');
  await page.getByTestId('model-form-save').click();
  await expect(page.getByTestId('toast')).toBeVisible();
  const models = (await invokeOn(page, 'get_llm_models')) as Array<Record<string, unknown> & { name: string; contextWindow?: number }>;
  expect(models.find((m) => m.name === 'Local')?.contextWindow).toBe(3500);
  // The program itself refuses what the form would not send, and keeps the model as it was.
  const { hasApiKey: _hasKey, apiKeyLastFour: _lastFour, ...stored } = models.find((m) => m.name === 'Local')!;
  for (const contextWindow of [0, -5, 1.5, 1e12]) {
    await expect(invokeOn(page, 'update_llm_model', { model: { ...stored, contextWindow } }), String(contextWindow)).rejects.toThrow('上下文窗口必须是正整数');
  }
  const kept = (await invokeOn(page, 'get_llm_models')) as Array<{ name: string; contextWindow?: number }>;
  expect(kept.find((m) => m.name === 'Local')?.contextWindow).toBe(3500);
  while (await page.getByTestId('page-back').isVisible()) await page.getByTestId('page-back').click();

  // The last call read 2,000 tokens and wrote 10.
  const meter = page.getByTestId('context-meter');
  await expect(page.getByTestId('context-meter-text')).toHaveText('Context: 2,010 / 3,500 (57%)');
  await expect(meter).toHaveAttribute('data-warning', 'false');
  await expect(meter.getByRole('meter')).toHaveAttribute('aria-valuenow', '2010');
  await send('once more');
  await expect(page.getByTestId('context-meter-text')).toHaveText('Context: 3,010 / 3,500 (86%)');
  await expect(meter).toHaveAttribute('data-warning', 'true');
});

test('the model picker sends the next message to the picked model, for this conversation only', async () => {
  // One model: nothing to pick.
  await expect(page.getByTestId('chat-model-picker')).toHaveCount(0);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-entry-llm').click();
  await page.getByTestId('add-model-button').click();
  await page.locator('#model-name').fill('Second');
  await page.locator('#model-provider').selectOption('lmstudio');
  await page.locator('#model-baseurl').fill(provider.baseUrl);
  await page.locator('#model-identifier').fill('mistral:7b');
  await page.getByTestId('model-form-save').click();
  await expect(page.getByTestId('toast')).toBeVisible();
  while (await page.getByTestId('page-back').isVisible()) await page.getByTestId('page-back').click();

  const picker = page.getByTestId('chat-model-picker');
  await expect(picker.locator('option')).toHaveText(['Local (default)', 'Second']);
  await expect(picker).toHaveValue(((await invokeOn(page, 'get_llm_models')) as Array<{ id: string }>)[0].id);
  await picker.selectOption({ label: 'Second' });
  await send('to the second');
  expect(asked.at(-1)).toMatchObject({ model: 'mistral:7b', text: 'to the second' });
  // The pick stays for the conversation.
  await send('still the second');
  expect(asked.at(-1)).toMatchObject({ model: 'mistral:7b', text: 'still the second' });
  // The default is unchanged, and a new conversation starts on it, with no tokens counted yet.
  const models = (await invokeOn(page, 'get_llm_models')) as Array<{ name: string; isDefault: boolean }>;
  expect(models.find((m) => m.isDefault)?.name ?? models[0].name).toBe('Local');
  await page.getByTestId('new-chat-button').click();
  await page.getByTestId('confirm-dialog-confirm').click();
  await expect(page.getByTestId('conversation-usage')).toHaveCount(0);
  await expect(picker.locator('option:checked')).toHaveText('Local (default)');
  await send('new chat');
  expect(asked.at(-1)).toMatchObject({ model: 'qwen2.5-coder:7b', text: 'new chat' });
});

test('a model that answers the tool check without a call says so, and the chat says it only chats', async () => {
  // The scripted server answers every request with text, the tool check included.
  await expect(page.getByTestId('chat-tools-notice')).toHaveCount(0);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-entry-llm').click();
  const second = page.locator('div[data-expanded]').filter({ has: page.getByTestId('model-card-name').getByText('Second', { exact: true }) });
  await second.getByRole('button', { name: 'Validate', exact: true }).click();
  await expect(second.getByTestId('model-card-tools')).toHaveText('Tools: not supported', { timeout: 30_000 });
  const tools = asked.at(-1);
  expect(tools?.model).toBe('mistral:7b');
  while (await page.getByTestId('page-back').isVisible()) await page.getByTestId('page-back').click();
  // The default model has not been checked: no notice until the checked one is picked.
  await expect(page.getByTestId('chat-tools-notice')).toHaveCount(0);
  await page.getByTestId('chat-model-picker').selectOption({ label: 'Second' });
  await expect(page.getByTestId('chat-tools-notice')).toHaveText('This model cannot call tools: it only chats, without the editor tools.');
});
