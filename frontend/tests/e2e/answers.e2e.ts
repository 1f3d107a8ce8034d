// How the real program's pages read in each language and theme: the texts of the wizard, the
// model checks and the chat in the three interface languages; a styled answer (headings, lists,
// a table, a quote, highlighted code, a diagram) measured by computed styles in both themes; the
// copy buttons; the model form's dropdowns; the confirm dialog's keys. One program, started
// headless in a private set of folders, with a scripted OpenAI-style provider on 127.0.0.1 whose
// model list refuses the key (so validation fails) and whose chat streams a thought and the
// answer below. Screenshots go to tests/e2e/screenshots/ for a person to look at.
import { test, expect, type Browser, type Page } from '@playwright/test';
import type { IncomingMessage, ServerResponse } from 'node:http';
import { rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { completionChunk, invokeOn, makeFolders, PROGRAM, startProgram, startProvider, type Folders, type LoopbackProvider, type Program } from '../harness/program';

test.skip(!PROGRAM, 'DROVELITH_PROGRAM names the built program');
test.describe.configure({ mode: 'serial' });

const SHOTS = join(dirname(fileURLToPath(import.meta.url)), 'screenshots');

const CODE = 'import unreal\n\ndef spawn(count: int) -> None:\n    # one actor per call\n    print("spawned", count * 2)\n    return None';
const ANSWER = [
  '# Blueprint notes',
  '## Nodes',
  '### Timers',
  '#### Delay',
  '##### Retriggerable',
  '###### Gate',
  '',
  'First paragraph with `Print String` and **bold** text.',
  '',
  'Second paragraph, see [the node reference](https://example.invalid/nodes).',
  '',
  '- Event BeginPlay',
  '- Set Timer by Event',
  '  - nested item',
  '',
  '1. Compile',
  '2. Save',
  '',
  '| Node | Kind |',
  '|---|---|',
  '| Print String | Function |',
  '| Delay | Latent |',
  '',
  '> Latent nodes only run in event graphs.',
  '',
  '```python',
  CODE,
  '```',
  '',
  '```mermaid',
  'graph TD',
  '  A[Begin] --> B[End]',
  '```',
].join('\n');
const THOUGHT = 'The user wants an overview.';
const FAILING_QUESTION = 'Refuse this one';
const DROPPED_QUESTION = 'Drop this one';

// Model list: the key is refused. Chat: a thought, then the answer in three pieces.
async function answer(req: IncomingMessage, res: ServerResponse): Promise<void> {
  let body = '';
  for await (const part of req) body += part;
  if (req.method === 'GET' && req.url === '/v1/models') {
    res.writeHead(401, { 'content-type': 'application/json' }).end(JSON.stringify({ error: { message: 'Incorrect API key provided' } }));
    return;
  }
  if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
    res.writeHead(404).end();
    return;
  }
  const messages = (JSON.parse(body) as { messages: Array<{ role: string; content?: unknown }> }).messages;
  const asked = JSON.stringify(messages.at(-1)?.content);
  if (asked.includes(DROPPED_QUESTION)) {
    req.socket.destroy();
    return;
  }
  if (asked.includes(FAILING_QUESTION)) {
    res.writeHead(401, { 'content-type': 'application/json' }).end(JSON.stringify({ error: { message: 'Incorrect API key provided' } }));
    return;
  }
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  res.write(completionChunk({ role: 'assistant', reasoning_content: THOUGHT }));
  const third = Math.ceil(ANSWER.length / 3);
  for (let i = 0; i < ANSWER.length; i += third) res.write(completionChunk({ content: ANSWER.slice(i, i + third) }));
  res.end(completionChunk({}, 'stop') + 'data: [DONE]\n\n');
}

let folders: Folders;
let provider: LoopbackProvider;
let program: Program;
let page: Page;
const errors: string[] = [];

test.beforeAll(async ({ browser }: { browser: Browser }) => {
  folders = makeFolders('drovelith-answers-');
  provider = await startProvider(answer);
  program = await startProgram(folders);
  const context = await browser.newContext({ viewport: { width: 400, height: 900 }, colorScheme: 'dark' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(program.sidebar).origin });
  page = await context.newPage();
  page.on('pageerror', (e) => errors.push(e.message));
});

test.afterAll(async () => {
  await page?.context().close();
  if (program) await program.stop();
  await provider?.close();
  if (folders) rmSync(folders.root, { recursive: true, force: true });
});

type Lang = 'en' | 'zh-TW' | 'zh-CN';
const LANGS: Lang[] = ['en', 'zh-TW', 'zh-CN'];

// The texts each language shows; the Simplified Chinese ones as the product defines them.
const TEXTS: Record<Lang, Record<string, string>> = {
  en: { runError: 'Model request failed: ', back: 'Back', skip: 'Skip', next: 'Next', validate: 'Validation failed: The API key is invalid or has expired', addTitle: 'Add Model', agent: 'Agent', thinking: 'Thinking', copy: 'Copy', copied: 'Copied', copyAnswer: 'Copy answer', send: 'Send' },
  'zh-TW': { runError: '模型請求失敗：', back: '上一步', skip: '略過', next: '下一步', validate: '驗證失敗: API Key 無效或已過期', addTitle: '新增模型', agent: '智能體', thinking: '思考過程', copy: '複製', copied: '已複製', copyAnswer: '複製回答', send: '傳送' },
  'zh-CN': { runError: '模型请求失败：', back: '上一步', skip: '跳过', next: '下一步', validate: '验证失败: API Key 无效或已过期', addTitle: '添加模型', agent: '智能体', thinking: '思考过程', copy: '复制', copied: '已复制', copyAnswer: '复制回答', send: '发送' },
};

async function setAppearance(language: Lang, theme = 'dark'): Promise<void> {
  await invokeOn(page, 'update_appearance_config', { config: { theme, language, fontFamily: 'system', fontSize: 14 } });
  await page.reload();
}

async function openSettings(entry: string): Promise<void> {
  await page.getByTestId('settings-button').click();
  await page.getByTestId(`settings-entry-${entry}`).click();
}

async function backToChat(): Promise<void> {
  while (await page.getByTestId('page-back').isVisible()) await page.getByTestId('page-back').click();
}

test('the wizard and the settings speak the interface language, whichever it is', async () => {
  test.setTimeout(60_000);
  await page.goto(program.sidebar);
  await expect(page.getByTestId('welcome-step')).toBeVisible({ timeout: 15_000 });
  for (const lng of LANGS) {
    await setAppearance(lng);
    const text = TEXTS[lng];
    await expect(page.getByTestId('wizard-skip'), lng).toHaveText(text.skip);
    await expect(page.getByTestId('wizard-next'), lng).toHaveText(text.next);
    await page.getByTestId('wizard-next').click();
    await expect(page.getByTestId('wizard-prev'), lng).toHaveText(text.back);
  }

  await invokeOn(page, 'add_llm_model', {
    model: { id: '', name: 'Loopback', provider: 'custom', model: 'e2e-model', apiKey: 'sk-refused', baseUrl: provider.baseUrl, apiProtocol: 'openai', temperature: 0.7, maxTokens: null, validated: false, lastValidated: null, isDefault: true, reasoningEffort: 'none' },
  });
  await invokeOn(page, 'complete_first_run');
  for (const lng of LANGS) {
    await setAppearance(lng);
    const text = TEXTS[lng];
    await page.getByTestId('settings-button').click();
    await expect(page.getByTestId('settings-entry-agent'), lng).toContainText(text.agent);
    await page.getByTestId('settings-entry-llm').click();
    await page.getByRole('group').getByRole('button').first().click();
    await expect(page.getByTestId('toast'), lng).toHaveText(text.validate);
    // The toast stays clear of the button at the bottom.
    const toast = (await page.getByTestId('toast').boundingBox())!;
    const button = (await page.getByTestId('add-model-button').boundingBox())!;
    expect(toast.y + toast.height <= button.y || button.y + button.height <= toast.y, lng).toBe(true);
    if (lng === 'en') await page.screenshot({ path: join(SHOTS, 'toast-en.png') });
    await page.getByTestId('add-model-button').click();
    await expect(page.getByTestId('page-title'), lng).toHaveText(text.addTitle);
  }
  expect(errors).toEqual([]);
});

test('the model form\'s dropdowns are dark with light text on the dark theme, light on the light one', async () => {
  await setAppearance('en');
  await openSettings('llm');
  await page.getByTestId('add-model-button').click();
  await page.locator('#model-provider').selectOption('custom');
  for (const [theme, background, color, scheme] of [
    ['dark', 'rgb(15, 23, 42)', 'rgb(248, 250, 252)', 'dark'],
    ['light', 'rgb(241, 245, 249)', 'rgb(15, 23, 42)', 'light'],
  ] as const) {
    await page.evaluate((theme) => (document.documentElement.dataset.theme = theme), theme);
    for (const id of ['#model-provider', '#model-api-protocol', '#model-reasoning-effort']) {
      const select = page.locator(id);
      await expect(select, `${theme} ${id}`).toHaveCSS('background-color', background);
      await expect(select, `${theme} ${id}`).toHaveCSS('color', color);
      await expect(select, `${theme} ${id}`).toHaveCSS('appearance', 'none');
      await expect(select.locator('option').first(), `${theme} ${id}`).toHaveCSS('color', color);
    }
    await expect(page.locator('html')).toHaveCSS('color-scheme', scheme);
  }
});

// Computed looks of the styled answer that hold in both themes.
async function checkAnswerLooks(theme: 'dark' | 'light'): Promise<void> {
  const md = page.getByTestId('assistant-message').last().getByTestId('md');
  const px = (v: string) => Number.parseFloat(v);
  // The renderer is a chunk of its own: until it is in, the answer shows as plain text.
  await expect(md.locator('h6')).toBeVisible({ timeout: 15_000 });
  const sizes = await md.evaluate((root) =>
    ['p', 'h6', 'h5', 'h4', 'h3', 'h2', 'h1'].map((tag) => getComputedStyle(root.querySelector(tag)!).fontSize),
  );
  for (let i = 1; i < sizes.length; i++) expect(px(sizes[i]), `${theme}: ${sizes.join(' < ')}`).toBeGreaterThan(px(sizes[i - 1]));

  const cells = md.locator('th, td');
  await expect(cells).toHaveCount(6);
  for (const cell of await cells.all()) {
    await expect(cell).toHaveCSS('border-top-style', 'solid');
    await expect(cell).toHaveCSS('border-left-width', '1px');
    expect(px(await cell.evaluate((c) => getComputedStyle(c).paddingLeft))).toBeGreaterThan(4);
  }
  const head = await md.locator('th').first().evaluate((c) => getComputedStyle(c).backgroundColor);
  const body = await md.locator('td').first().evaluate((c) => getComputedStyle(c).backgroundColor);
  expect(head, 'the header row stands out').not.toBe(body);

  await expect(md.locator('ul').first()).toHaveCSS('list-style-type', 'disc');
  await expect(md.locator('ul ul')).toHaveCSS('list-style-type', 'circle');
  await expect(md.locator('ol')).toHaveCSS('list-style-type', 'decimal');
  expect(px(await md.locator('ul').first().evaluate((e) => getComputedStyle(e).paddingLeft))).toBeGreaterThan(10);
  await expect(md.locator('blockquote')).toHaveCSS('border-left-width', '3px');
  expect(px(await md.locator('p').first().evaluate((e) => getComputedStyle(e).marginBottom))).toBeGreaterThan(4);
  await expect(md.locator('p code')).toHaveCSS('font-family', /monospace/);
  if (theme === 'light') await expect(md.locator('a')).toHaveCSS('color', 'rgb(37, 99, 235)');

  const block = md.getByTestId('md-code-block');
  await expect(block.getByTestId('md-code-language')).toHaveText('python');
  const colours = await block.locator('pre').evaluate((pre) => {
    const of = (sel: string) => getComputedStyle(pre.querySelector(sel)!).color;
    return { plain: getComputedStyle(pre).color, keyword: of('.hljs-keyword'), string: of('.hljs-string'), comment: of('.hljs-comment'), number: of('.hljs-number') };
  });
  const expected =
    theme === 'dark'
      ? { plain: 'rgb(230, 237, 243)', keyword: 'rgb(255, 123, 114)', string: 'rgb(165, 214, 255)', comment: 'rgb(139, 148, 158)', number: 'rgb(121, 192, 255)' }
      : { plain: 'rgb(31, 35, 40)', keyword: 'rgb(207, 34, 46)', string: 'rgb(10, 48, 105)', comment: 'rgb(110, 119, 129)', number: 'rgb(5, 80, 174)' };
  expect(colours, theme).toEqual(expected);

  // The diagram is drawn beside the code blocks, not inside a <pre>.
  const diagram = md.getByTestId('md-mermaid');
  await expect(diagram.locator('svg')).toBeVisible({ timeout: 15_000 });
  expect(await diagram.evaluate((d) => d.closest('pre') === null && d.querySelector('pre') === null)).toBe(true);
}

// The whole answer, in a window tall enough to hold it.
async function shoot(name: string): Promise<void> {
  await page.setViewportSize({ width: 400, height: 1500 });
  await expect(page.getByTestId('toast')).toHaveCount(0, { timeout: 5000 });
  await page.screenshot({ path: join(SHOTS, name) });
  await page.setViewportSize({ width: 400, height: 900 });
}

test('a styled answer: headings, lists, table, quote, highlighted code and a diagram in both themes', async () => {
  test.setTimeout(60_000);
  await setAppearance('en');
  await expect(page.getByTestId('chat-input')).toBeVisible({ timeout: 15_000 });
  await page.getByTestId('chat-input').fill('Give me an overview');
  await page.getByTestId('chat-input').press('Enter');
  await expect(page.getByTestId('chat-send-button')).toHaveAttribute('data-state', 'send', { timeout: 20_000 });
  await expect(page.getByTestId('reasoning-block').locator('summary')).toHaveText('Thinking');
  await expect(page.getByTestId('chat-send-button')).toHaveAttribute('aria-label', TEXTS.en.send);

  await checkAnswerLooks('dark');
  await shoot('answer-dark.png');

  // The theme and the language change while the answer stays on screen.
  await openSettings('appearance');
  await page.getByTestId('segmented-control').first().locator('button').nth(1).click();
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'light');
  await backToChat();
  await checkAnswerLooks('light');
  await expect(page.getByTestId('user-message'), 'white on the blue bubble').toHaveCSS('color', 'rgb(255, 255, 255)');
  await shoot('answer-light.png');

  for (const lng of ['zh-TW', 'zh-CN'] as const) {
    await openSettings('appearance');
    await page.getByTestId('language-select').selectOption(lng);
    await backToChat();
    await expect(page.getByTestId('reasoning-block').locator('summary'), lng).toHaveText(TEXTS[lng].thinking);
    await expect(page.getByTestId('md-copy-code'), lng).toHaveText(TEXTS[lng].copy);
    await expect(page.getByTestId('copy-answer'), lng).toHaveText(TEXTS[lng].copy);
    await expect(page.getByTestId('copy-answer'), lng).toHaveAttribute('aria-label', TEXTS[lng].copyAnswer);
    await expect(page.getByTestId('chat-send-button'), lng).toHaveAttribute('aria-label', TEXTS[lng].send);
  }
  expect(errors).toEqual([]);
});

test('the copy buttons put the raw code and the raw answer on the clipboard and say so briefly', async () => {
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  for (const [id, raw] of [
    ['md-copy-code', CODE],
    ['copy-answer', ANSWER],
  ] as const) {
    const button = page.getByTestId(id).first();
    await expect(button).toHaveText(TEXTS['zh-CN'].copy);
    await button.click();
    await expect(button, id).toHaveText(TEXTS['zh-CN'].copied);
    expect(await clipboard(), id).toBe(raw);
    await expect(button, id).toHaveText(TEXTS['zh-CN'].copy, { timeout: 3000 });
    await page.evaluate(() => navigator.clipboard.writeText(''));
  }
});

test('the New Chat dialog takes the focus, keeps Tab inside and closes with Escape', async () => {
  const answers = page.getByTestId('assistant-message');
  await expect(answers).toHaveCount(1);
  await page.getByTestId('new-chat-button').click();
  await expect(page.getByTestId('confirm-dialog-confirm')).toBeFocused();
  await page.keyboard.press('Tab');
  await expect(page.getByTestId('confirm-dialog-cancel')).toBeFocused();
  await page.keyboard.press('Tab');
  await expect(page.getByTestId('confirm-dialog-confirm')).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(page.getByTestId('modal-backdrop')).toHaveCount(0);
  await expect(page.getByTestId('new-chat-button')).toBeFocused();
  await expect(answers, 'Escape starts no new chat').toHaveCount(1);
  expect(errors).toEqual([]);
});

test('a failed run\'s notice is in the interface language, with the provider\'s own words inside', async () => {
  const notices = page.getByTestId('chat-run-error');
  // Each of these runs ends with a notice of its own. Right after Enter the button can still read
  // "send", before the run has started, so the run's end is its new notice.
  const ask = async (question: string) => {
    const before = await notices.count();
    await page.getByTestId('chat-input').fill(question);
    await page.getByTestId('chat-input').press('Enter');
    await expect(notices).toHaveCount(before + 1, { timeout: 20_000 });
    await expect(page.getByTestId('chat-send-button')).toHaveAttribute('data-state', 'send', { timeout: 20_000 });
  };
  // The provider's refusal: its status in words and its own message.
  await ask(FAILING_QUESTION);
  await expect(notices.last()).toHaveText('401 Unauthorized: Incorrect API key provided');
  // The service's own failure text, in the language of the interface the question was asked in.
  for (const lng of ['zh-CN', 'en', 'zh-TW'] as const) {
    if (lng !== 'zh-CN') {
      await openSettings('appearance');
      await page.getByTestId('language-select').selectOption(lng);
      await backToChat();
    }
    await ask(DROPPED_QUESTION);
    const dropped = (await notices.last().textContent()) ?? '';
    expect(dropped.startsWith(TEXTS[lng].runError), `${lng}: ${dropped}`).toBe(true);
  }
  expect(errors).toEqual([]);
});
