// Journeys of a new user through the real program, with nothing mocked: the program started
// headless (its pages served by the browser back end on loopback) in a private set of folders,
// editor-sim connected to its editor pipe, and a scripted OpenAI-style provider on 127.0.0.1.
// The journeys run in order over the same folders: the first start's wizard, a chat with a tool
// carried out in the editor, the footer, and a restart. Needs DROVELITH_PROGRAM (the built
// program) and DROVELITH_EDITOR_SIM (the built editor-sim); skipped without them.
import { test, expect, type Page } from '@playwright/test';
import { spawn } from 'node:child_process';
import { createServer, type IncomingMessage, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { readdirSync, readFileSync, rmSync, statSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { childEnv, completionChunk as chunk, EDITOR_SIM, Lines, makeFolders, PROGRAM, startProgram, type Folders, type Program } from '../harness/program';

test.skip(!PROGRAM || !EDITOR_SIM, 'DROVELITH_PROGRAM and DROVELITH_EDITOR_SIM name the built program and editor-sim');
test.describe.configure({ mode: 'serial' });

const API_KEY = 'sk-e2e-4f7c2a9d1b6e8035';
const MODEL_NAME = 'Loopback GPT';
const PROJECT = 'JourneyProject';
const UE_VERSION = '5.4.4';
const QUESTION = '帮我找一个打印字符串的节点';
const ANSWER_HEAD = '找到了 Print String 节点，';
const ANSWER_TAIL = '它把文字打印到屏幕和日志。';

// editor-sim with a scenario of its own: a project to report and two node templates to find.
function startEditorSim(folders: Folders): Lines {
  const scenario = join(folders.root, 'scenario.json');
  writeFileSync(
    scenario,
    JSON.stringify({
      bridgeVersion: '0.1.0',
      answerHeartbeats: true,
      onConnect: [{ event: 'ConnectionStatus', status: 'connected', ue_version: UE_VERSION, project_name: PROJECT }],
      replies: {
        GetCurrentContext: {
          data: { status: 'success', data: { ueVersion: UE_VERSION, projectName: PROJECT, editorMode: 'Blueprint', activeWindow: 'BP_Hero', selectedNodeCount: 0 } },
        },
        SearchNodeTemplates: {
          data: [
            { name: 'Print String', category: 'Utilities|String', description: 'Prints a string to the log and the screen' },
            { name: 'Print Text', category: 'Utilities|Text', description: 'Prints text to the log and the screen' },
          ],
        },
      },
    }),
  );
  const child = spawn(EDITOR_SIM!, ['--scenario', scenario], { env: childEnv(folders), stdio: ['pipe', 'pipe', 'pipe'] });
  return new Lines(child, 'editor-sim');
}

// ---- the provider ---------------------------------------------------------------------------

interface Recorded {
  method: string;
  url: string;
  authorization?: string;
  body: { messages?: Array<{ role: string; content?: unknown }>; tools?: Array<{ function: { name: string } }>; stream?: boolean } | null;
}

// An OpenAI-compatible service: the model list answers validation; a chat without a tool result
// calls search_node_templates, one with a result answers in two parts, the second held until the
// test lets it go (so that the page is seen showing an answer still streaming).
class Provider {
  readonly requests: Recorded[] = [];
  private server!: Server;
  private release!: () => void;
  private released = new Promise<void>((resolve) => (this.release = resolve));

  static async start(): Promise<Provider> {
    const p = new Provider();
    p.server = createServer((req, res) => void p.answer(req, res));
    await new Promise<void>((resolve) => p.server.listen(0, '127.0.0.1', resolve));
    return p;
  }

  get baseUrl(): string {
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}/v1`;
  }

  letAnswerFinish(): void {
    this.release();
  }

  // The chat's own requests: validation's tool check (one `ping` tool offered) is left out.
  chats(): Recorded[] {
    const isToolCheck = (r: Recorded) => r.body?.tools?.length === 1 && r.body.tools[0].function.name === 'ping';
    return this.requests.filter((r) => r.url.endsWith('/chat/completions') && !isToolCheck(r));
  }

  close(): Promise<void> {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  private async answer(req: IncomingMessage, res: import('node:http').ServerResponse): Promise<void> {
    let text = '';
    for await (const part of req) text += part;
    const rec: Recorded = { method: req.method ?? '', url: req.url ?? '', authorization: req.headers.authorization, body: text ? JSON.parse(text) : null };
    this.requests.push(rec);
    if (req.method === 'GET' && rec.url === '/v1/models') {
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ object: 'list', data: [{ id: 'e2e-model', object: 'model' }] }));
      return;
    }
    if (req.method !== 'POST' || rec.url !== '/v1/chat/completions') {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    const answered = rec.body?.messages?.some((m) => m.role === 'tool');
    if (!answered) {
      const args = JSON.stringify({ query: 'print string', limit: 5 });
      res.write(chunk({ role: 'assistant', tool_calls: [{ index: 0, id: 'call_1', type: 'function', function: { name: 'search_node_templates', arguments: '' } }] }));
      res.write(chunk({ tool_calls: [{ index: 0, function: { arguments: args } }] }));
      res.end(chunk({}, 'tool_calls') + 'data: [DONE]\n\n');
      return;
    }
    res.write(chunk({ role: 'assistant', content: ANSWER_HEAD }));
    await this.released;
    res.end(chunk({ content: ANSWER_TAIL }) + chunk({}, 'stop') + 'data: [DONE]\n\n');
  }
}

// ---- the journeys ---------------------------------------------------------------------------

let folders: Folders;
let provider: Provider;
let program: Program | undefined;
let editor: Lines | undefined;

test.beforeAll(async () => {
  folders = makeFolders('drovelith-journeys-');
  provider = await Provider.start();
});

test.afterAll(async () => {
  editor?.child.kill('SIGTERM');
  if (program) await program.stop();
  await provider?.close();
  if (folders) rmSync(folders.root, { recursive: true, force: true });
});

// Page errors of a page, which every journey expects to stay empty.
function watchErrors(page: Page): string[] {
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  return errors;
}

// Every file under `dir`, recursively.
function filesUnder(dir: string): string[] {
  if (!existsSync(dir)) return [];
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? filesUnder(path) : [path];
  });
}

test('first start: the wizard adds and validates a model, finishes, and the key is stored encrypted', async ({ page }) => {
  test.setTimeout(60_000);
  program = await startProgram(folders);
  editor = startEditorSim(folders);
  const errors = watchErrors(page);
  await page.goto(program.sidebar);
  await expect(page.getByTestId('welcome-step')).toBeVisible({ timeout: 15_000 });

  await page.getByTestId('welcome-start-button').click();
  await expect(page.getByTestId('llm-config-empty')).toBeVisible();
  await expect(page.getByTestId('wizard-next')).toBeDisabled();
  await page.getByTestId('llm-config-add-button').click();
  await page.locator('#model-name').fill(MODEL_NAME);
  await page.locator('#model-provider').selectOption('custom');
  await page.locator('#model-apikey').fill(API_KEY);
  await page.locator('#model-identifier').fill('e2e-model');
  await page.locator('#model-baseurl').fill(provider.baseUrl);
  await page.getByTestId('model-form-save').click();

  const card = page.locator('[data-testid^="model-card-"]', { hasText: MODEL_NAME });
  await expect(card).toHaveCount(1);
  const id = (await card.getAttribute('data-testid'))!.slice('model-card-'.length);
  await page.getByTestId(`model-validate-${id}`).click();
  await expect(card.getByText(/^(Validated|已验证|已驗證)$/)).toBeVisible();
  const check = provider.requests.find((r) => r.url === '/v1/models');
  expect(check?.authorization).toBe(`Bearer ${API_KEY}`);

  // On to the end: every step lets Next through once a model exists.
  const wizard = page.getByTestId('first-run-wizard');
  while ((await wizard.getAttribute('data-step')) !== '5') {
    const at = Number(await wizard.getAttribute('data-step'));
    await expect(page.getByTestId('wizard-next')).toBeEnabled();
    await page.getByTestId('wizard-next').click();
    await expect(wizard).toHaveAttribute('data-step', String(at + 1));
  }
  await page.getByTestId('complete-start-button').click();
  await expect(page.getByTestId('wizard-overlay')).toHaveCount(0);
  await expect(page.getByTestId('chat-input')).toBeVisible();

  // The key is in secrets.enc, and in no file in the clear.
  const secrets = join(folders.config, 'cn.drovelith.desktop', 'secrets.enc');
  expect(existsSync(secrets), secrets).toBe(true);
  for (const file of [...filesUnder(folders.config), ...filesUnder(folders.data)]) {
    expect(readFileSync(file).includes(API_KEY), file).toBe(false);
  }
  expect(errors).toEqual([]);
});

test('the chat answers a question with a node-template search carried out in the editor', async ({ page }) => {
  test.setTimeout(60_000);
  expect(program, 'the first journey started the program').toBeDefined();
  const errors = watchErrors(page);
  await page.goto(program!.sidebar);
  await page.getByTestId('chat-input').fill(QUESTION);
  await page.getByTestId('chat-input').press('Enter');
  await expect(page.getByTestId('user-message')).toHaveText(QUESTION);

  // The editor got the model's search, and the page shows what it found.
  const search = await editor!.line((l) => l.request === 'SearchNodeTemplates', 'a node-template search');
  expect(JSON.stringify(search)).toContain('print string');
  const panel = page.getByTestId('tool-call-search_node_templates');
  await expect(panel.getByTestId('tool-title')).toHaveText(/2/, { timeout: 15_000 });

  // The answer shows while it is still streaming, then whole.
  const answer = page.getByTestId('assistant-message').last();
  await expect(answer).toContainText(ANSWER_HEAD, { timeout: 15_000 });
  await expect(page.getByTestId('chat-send-button')).toHaveAttribute('data-state', 'stop');
  provider.letAnswerFinish();
  await expect(answer).toContainText(ANSWER_HEAD + ANSWER_TAIL);
  await expect(page.getByTestId('chat-send-button')).toHaveAttribute('data-state', 'send');

  // The provider saw the question with the tools, then the editor's result.
  const [first, second] = provider.chats();
  expect(first.authorization).toBe(`Bearer ${API_KEY}`);
  expect(first.body?.tools?.map((t) => t.function.name)).toContain('search_node_templates');
  expect(JSON.stringify(first.body?.messages)).toContain(QUESTION);
  const result = second.body?.messages?.find((m) => m.role === 'tool');
  expect(JSON.stringify(result?.content)).toContain('Print Text');
  expect(errors).toEqual([]);
});

test('the footer shows the editor connected with its project and version', async ({ page }) => {
  expect(program, 'the first journey started the program').toBeDefined();
  await page.goto(program!.sidebar);
  await expect(page.getByTestId('connection-status-text')).toHaveText(`${PROJECT} (UE ${UE_VERSION})`);
});

test('a restart does not show the wizard again, and the model is still there', async ({ page }) => {
  test.setTimeout(60_000);
  expect(program, 'the first journey started the program').toBeDefined();
  editor!.child.kill('SIGTERM');
  await editor!.exited;
  editor = undefined;
  expect(await program!.stop(), 'the program ends cleanly on SIGTERM').toBe(0);
  program = await startProgram(folders);

  const errors = watchErrors(page);
  await page.goto(program.sidebar);
  await expect(page.getByTestId('chat-input')).toBeVisible({ timeout: 15_000 });
  await expect(page.getByTestId('wizard-overlay')).toHaveCount(0);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-entry-llm').click();
  await expect(page.getByTestId('model-card-name')).toHaveText([MODEL_NAME]);
  const card = page.getByTestId('model-card-toggle').locator('..');
  // The key read back from secrets.enc is the one typed in; the page sees only its last four.
  await card.getByTestId('model-card-toggle').click();
  await expect(card.getByTestId('model-card-key')).toHaveText(`API Key: ••••••••${API_KEY.slice(-4)}`);
  await expect(page.getByTestId('key-status-notice')).toHaveCount(0);
  expect(await page.content()).not.toContain(API_KEY);
  expect(errors).toEqual([]);
});

// Started with another installation's key, the program still lists the model, tells the page the
// saved key cannot be read, and leaves secrets.enc as it was; the right key brings it back.
test('another installation\'s key keeps the stored key and says so on the page', async ({ page }) => {
  test.setTimeout(60_000);
  expect(program, 'the first journey started the program').toBeDefined();
  expect(await program!.stop(), 'the program ends cleanly on SIGTERM').toBe(0);
  const secrets = join(folders.config, 'cn.drovelith.desktop', 'secrets.enc');
  const before = readFileSync(secrets, 'utf8');
  program = await startProgram(folders, { DROVELITH_SECRETS_KEY: '0'.repeat(63) + '1' });

  const errors = watchErrors(page);
  await page.goto(program.sidebar);
  await expect(page.getByTestId('chat-input')).toBeVisible({ timeout: 15_000 });
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-entry-llm').click();
  await expect(page.getByTestId('model-card-name')).toHaveText([MODEL_NAME]);
  await expect(page.getByTestId('key-status-notice')).toBeVisible();
  await expect(page.getByTestId('key-status-notice')).toHaveText(
    /this installation's key|无法用本安装的密钥读取已保存的 API Key|無法用本安裝的金鑰讀取已儲存的 API Key/,
  );
  expect(readFileSync(secrets, 'utf8')).toBe(before);
  expect(readdirSync(join(folders.config, 'cn.drovelith.desktop')).filter((n) => n.includes('corrupt'))).toEqual([]);
  expect(errors).toEqual([]);

  expect(await program!.stop()).toBe(0);
  program = await startProgram(folders);
  await page.goto(program.sidebar);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-entry-llm').click();
  const card = page.getByTestId('model-card-toggle').locator('..');
  await card.getByTestId('model-card-toggle').click();
  await expect(card.getByTestId('model-card-key')).toHaveText(`API Key: ••••••••${API_KEY.slice(-4)}`);
  await expect(page.getByTestId('key-status-notice')).toHaveCount(0);
});
