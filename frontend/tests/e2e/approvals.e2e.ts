// Approvals in the real program with editor-sim on its editor pipe and a scripted provider on
// 127.0.0.1: in "Ask before edit" the model's Python waits on a card in the chat; allowed (by
// keyboard), it runs in editor-sim; denied with a reason, editor-sim never hears of it and the
// model reads why. The agent page lists the always-allowed tools (revocable) and the audit log.
// The plan mode sends only the read-only tools and its answer can be carried out. Needs
// DROVELITH_PROGRAM and DROVELITH_EDITOR_SIM; skipped without them.
import { test, expect, type Browser, type Page } from '@playwright/test';
import { spawn } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import type { IncomingMessage, ServerResponse } from 'node:http';
import { join } from 'node:path';
import {
  childEnv,
  completionChunk as chunk,
  EDITOR_SIM,
  invokeOn,
  Lines,
  makeFolders,
  PROGRAM,
  startProgram,
  startProvider,
  type Folders,
  type LoopbackProvider,
  type Program,
} from '../harness/program';

test.skip(!PROGRAM || !EDITOR_SIM, 'DROVELITH_PROGRAM and DROVELITH_EDITOR_SIM name the built program and editor-sim');
test.describe.configure({ mode: 'serial' });

const PLAN = '1. Spawn a light\n2. Name it KeyLight';

interface Chat {
  tools: string[];
  messages: Array<{ role: string; content?: unknown }>;
}

let folders: Folders;
let program: Program;
let editor: Lines;
let provider: LoopbackProvider;
let page: Page;
const chats: Chat[] = [];
let code = '';
const errors: string[] = [];

// A chat offered execute_python calls it with `code`; once it has the result it answers; a chat
// offered no execute_python (the plan mode) answers with a plan.
async function answer(req: IncomingMessage, res: ServerResponse): Promise<void> {
  let text = '';
  for await (const part of req) text += part;
  if (req.url !== '/v1/chat/completions') return void res.writeHead(404).end();
  const body = JSON.parse(text) as { tools?: Array<{ function: { name: string } }>; messages: Chat['messages'] };
  const chat = { tools: (body.tools ?? []).map((t) => t.function.name), messages: body.messages };
  chats.push(chat);
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  const last = body.messages.at(-1);
  if (!chat.tools.includes('execute_python')) return void res.end(chunk({ role: 'assistant', content: PLAN }) + chunk({}, 'stop') + 'data: [DONE]\n\n');
  if (last?.role === 'tool') return void res.end(chunk({ role: 'assistant', content: 'All done.' }) + chunk({}, 'stop') + 'data: [DONE]\n\n');
  const args = JSON.stringify({ code });
  res.write(chunk({ role: 'assistant', tool_calls: [{ index: 0, id: `py-${chats.length}`, type: 'function', function: { name: 'execute_python', arguments: args } }] }));
  res.end(chunk({}, 'tool_calls') + 'data: [DONE]\n\n');
}

function startEditorSim(): Lines {
  const scenario = join(folders.root, 'scenario.json');
  writeFileSync(
    scenario,
    JSON.stringify({
      bridgeVersion: '0.1.0',
      answerHeartbeats: true,
      onConnect: [{ event: 'ConnectionStatus', status: 'connected', ue_version: '5.4.4', project_name: 'Approvals' }],
      replies: { ExecutePythonCode: { data: { status: 'success', output: 'light spawned' } } },
    }),
  );
  const child = spawn(EDITOR_SIM!, ['--scenario', scenario], { env: childEnv(folders), stdio: ['pipe', 'pipe', 'pipe'] });
  return new Lines(child, 'editor-sim');
}

const pythonRuns = () => editor.seen.filter((l) => l.request === 'ExecutePythonCode');
// The user's code inside the wrapper the program sends (base64 in an exec).
function ranCode(line: Record<string, unknown>): string {
  const wrapped = String((line.data as { code?: unknown } | undefined)?.code ?? '');
  const b64 = /b64decode\('([^']*)'\)/.exec(wrapped)?.[1] ?? '';
  return Buffer.from(b64, 'base64').toString('utf8');
}
const card = () => page.getByTestId('approval-card').last();

async function ask(text: string, python: string): Promise<void> {
  code = python;
  await page.getByTestId('chat-input').click();
  await page.keyboard.type(text, { delay: 0 });
  await page.keyboard.press('Enter');
}

test.beforeAll(async ({ browser }: { browser: Browser }) => {
  test.setTimeout(90_000);
  folders = makeFolders('drovelith-approvals-');
  provider = await startProvider(answer);
  program = await startProgram(folders);
  editor = startEditorSim();
  await editor.line((l) => l.received === 'Event' && l.event === 'VersionCheckResult', 'the version check');
  page = await browser.newPage();
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(program.sidebar);
  await expect(page.getByTestId('welcome-step')).toBeVisible({ timeout: 20_000 });
  const model = { id: '', name: 'Loopback', provider: 'custom', model: 'e2e-model', apiKey: 'sk-e2e-approvals', baseUrl: provider.baseUrl,
    apiProtocol: null, temperature: 0.7, maxTokens: null, validated: false, lastValidated: null, isDefault: true, reasoningEffort: null };
  await invokeOn(page, 'add_llm_model', { model });
  await invokeOn(page, 'complete_first_run');
  await page.reload();
  await expect(page.getByTestId('chat-input')).toBeVisible({ timeout: 20_000 });
});

test.afterAll(async () => {
  await page?.close();
  editor?.child.kill('SIGTERM');
  if (program) await program.stop();
  await provider?.close();
  if (folders) rmSync(folders.root, { recursive: true, force: true });
});

test.afterEach(() => {
  expect(errors).toEqual([]);
});

test('an allowed call waits on its card, is allowed by keyboard and runs the Python in editor-sim', async () => {
  test.setTimeout(60_000);
  await expect(page.getByTestId('chat-mode-select')).toHaveValue('askBeforeEdit');
  await ask('Add a key light', 'unreal.log("spawn key light")');
  await expect(card()).toHaveAttribute('data-state', 'waiting', { timeout: 15_000 });
  await expect(card().getByTestId('approval-title')).toContainText('execute_python');
  await expect(card().getByTestId('approval-code')).toContainText('unreal.log("spawn key light")');
  await expect(card().locator('.hljs-string').first()).toBeVisible();
  expect(pythonRuns()).toHaveLength(0);

  // From the input back through the card's controls, by keyboard alone.
  await page.getByTestId('chat-input').focus();
  for (let i = 0; i < 10; i++) {
    if ((await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))) === 'approval-allow-once') break;
    await page.keyboard.press('Shift+Tab');
  }
  await expect(page.getByTestId('approval-allow-once')).toBeFocused();
  await page.keyboard.press('Enter');

  const ran = await editor.line((l) => l.request === 'ExecutePythonCode', 'the allowed Python');
  expect(ranCode(ran)).toBe('unreal.log("spawn key light")');
  await expect(card()).toHaveAttribute('data-state', 'allow_once');
  await expect(card().getByTestId('approval-decided')).toBeVisible();
  await expect(page.getByTestId('assistant-message').last()).toContainText('All done.', { timeout: 15_000 });
  await expect(page.getByTestId('chat-send-button')).toHaveAttribute('data-state', 'send');
});

test('a denied call never reaches editor-sim and the model reads the reason', async () => {
  test.setTimeout(60_000);
  const before = pythonRuns().length;
  await ask('Delete every actor', 'unreal.EditorLevelLibrary.destroy_all()');
  await expect(card()).toHaveAttribute('data-state', 'waiting', { timeout: 15_000 });
  await card().getByTestId('approval-reason').click();
  await page.keyboard.type('keep my level', { delay: 0 });
  await card().getByTestId('approval-deny').click();
  await expect(card()).toHaveAttribute('data-state', 'deny');
  await expect(card().getByTestId('approval-decided')).toContainText('keep my level');
  await expect(page.getByTestId('assistant-message').last()).toContainText('All done.', { timeout: 15_000 });
  const result = chats.at(-1)!.messages.filter((m) => m.role === 'tool').at(-1);
  expect(JSON.stringify(result?.content)).toContain('denied by the user');
  expect(JSON.stringify(result?.content)).toContain('keep my level');
  expect(pythonRuns()).toHaveLength(before);
});

test('stop while a call waits ends the run at once: the card no longer waits and editor-sim hears nothing', async () => {
  test.setTimeout(60_000);
  const before = pythonRuns().length;
  const chatsBefore = chats.length;
  await ask('Rename everything', 'unreal.log("never run")');
  await expect(card()).toHaveAttribute('data-state', 'waiting', { timeout: 15_000 });
  const stopped = Date.now();
  await page.getByTestId('chat-send-button').click();
  await expect(page.getByTestId('chat-send-button')).toHaveAttribute('data-state', 'send', { timeout: 5_000 });
  expect(Date.now() - stopped).toBeLessThan(2_000);
  await expect(card()).toHaveAttribute('data-state', 'gone');
  await expect(card().getByTestId('approval-gone')).toBeVisible();
  expect(pythonRuns()).toHaveLength(before);
  expect(chats.length, 'no further model call after the stop').toBe(chatsBefore + 1);
});

test('always allow: the next call runs at once, the agent page lists the rule and the audit, and revoking asks again', async () => {
  test.setTimeout(60_000);
  await ask('Add a fill light', 'unreal.log("fill light")');
  await expect(card()).toHaveAttribute('data-state', 'waiting', { timeout: 15_000 });
  await card().getByTestId('approval-allow-always').click();
  await expect(card()).toHaveAttribute('data-state', 'allow_always');
  await expect(page.getByTestId('chat-send-button')).toHaveAttribute('data-state', 'send', { timeout: 15_000 });
  const cards = await page.getByTestId('approval-card').count();
  const runs = pythonRuns().length;
  await ask('Add a rim light', 'unreal.log("rim light")');
  await editor.line((l) => l.request === 'ExecutePythonCode' && ranCode(l).includes('rim light'), 'the always-allowed Python');
  await expect(page.getByTestId('chat-send-button')).toHaveAttribute('data-state', 'send', { timeout: 15_000 });
  expect(await page.getByTestId('approval-card').count()).toBe(cards);
  expect(pythonRuns().length).toBe(runs + 1);

  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-entry-agent').click();
  await expect(page.getByTestId('rule-execute_python')).toBeVisible();
  const entries = page.getByTestId('audit-entry');
  await expect(entries).toHaveCount(5);
  await expect(entries.first()).toContainText('rim light');
  await expect(entries.nth(2)).toContainText('never run');
  await expect(entries.nth(2).getByTestId('audit-outcome')).toHaveText('cancelled');
  await expect(entries.nth(3)).toContainText('keep my level');
  await page.getByTestId('revoke-execute_python').click();
  await expect(page.getByTestId('rule-execute_python')).toHaveCount(0);
  const settings = await invokeOn<{ alwaysAllowTools: string[] }>(page, 'get_agent_settings');
  expect(settings.alwaysAllowTools).toEqual([]);
  for (let i = 0; i < 3 && !(await page.getByTestId('chat-input').isVisible()); i++) await page.getByTestId('page-back').click();
  await expect(page.getByTestId('chat-input')).toBeVisible();
});

test('the plan mode sends only the read-only tools, and its plan is carried out asking before edits', async () => {
  test.setTimeout(60_000);
  await page.getByTestId('chat-mode-select').selectOption('plan');
  await expect.poll(async () => (await invokeOn<{ chatMode: string }>(page, 'get_agent_settings')).chatMode).toBe('plan');
  await ask('Light the scene', 'unreal.log("carried out")');
  await expect(page.getByTestId('assistant-message').last()).toContainText('Name it KeyLight', { timeout: 15_000 });
  expect(chats.at(-1)!.tools).toEqual(['search_ue_skills', 'load_skill_rules', 'search_node_templates', 'search_blueprint_nodes']);
  await page.getByTestId('carry-out-plan').click();
  await expect(page.getByTestId('chat-mode-select')).toHaveValue('askBeforeEdit');
  await expect(card()).toHaveAttribute('data-state', 'waiting', { timeout: 15_000 });
  expect(chats.at(-1)!.tools).toContain('execute_python');
  await card().getByTestId('approval-allow-chat').click();
  await editor.line((l) => l.request === 'ExecutePythonCode' && ranCode(l).includes('carried out'), 'the carried-out plan');
  await expect(page.getByTestId('chat-send-button')).toHaveAttribute('data-state', 'send', { timeout: 15_000 });
  await expect(page.getByTestId('carry-out-plan')).toHaveCount(0);
});
