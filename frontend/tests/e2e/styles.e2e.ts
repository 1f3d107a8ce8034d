// Themes and font variables on the real sheets: computed colours of the tokens in both themes, the
// root font size scaling rem sizes, and a screenshot of each page in both themes (written to
// tests/e2e/screenshots/ for a person to look at).
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { test, expect } from '../harness/fixtures';

const SHOTS = join(dirname(fileURLToPath(import.meta.url)), 'screenshots');

function appearance(theme: string, fontSize: number, language = 'en') {
  return () => ({ theme, language, fontFamily: 'system', fontSize });
}

test.describe('sidebar', () => {
  test.use({ viewport: { width: 380, height: 800 }, colorScheme: 'dark' });

  test('dark theme keeps the designed dark colours', async ({ openPage, host, problems }) => {
    host.handle('get_appearance_config', appearance('dark', 14));
    const page = await openPage('sidebar');
    await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark');
    await expect(page.locator('html')).toHaveClass(/dark/);
    const header = page.locator('header');
    await expect(header).toHaveCSS('background-color', 'rgb(37, 37, 38)');
    await expect(page.getByTestId('sidebar-app')).toHaveCSS('background-color', 'rgb(30, 30, 30)');
    await page.screenshot({ path: join(SHOTS, 'sidebar-dark.png') });
    expect(problems).toEqual({ errors: [], violations: [] });
  });

  test('light theme recolours the frame and the chat while the variables stay dark on a dark system', async ({ openPage, host }) => {
    host.handle('get_appearance_config', appearance('light', 14));
    const page = await openPage('sidebar');
    await expect(page.locator('html')).toHaveAttribute('data-theme', 'light');
    await expect(page.getByTestId('sidebar-app')).toHaveCSS('background-color', 'rgb(241, 245, 249)');
    await expect(page.locator('header')).toHaveCSS('background-color', 'rgb(226, 232, 240)');
    await expect(page.getByTestId('welcome-message')).toHaveCSS('background-color', 'rgb(255, 255, 255)');
    await expect(page.getByTestId('welcome-message')).toHaveCSS('color', 'rgb(15, 23, 42)');
    await expect(page.getByTestId('disclaimer')).toHaveCSS('color', 'rgb(100, 116, 139)');
    // The menu's #2d2d2d has no light value and keeps its dark one.
    await page.locator('header').click({ button: 'right' });
    await expect(page.getByTestId('context-menu')).toHaveCSS('background-color', 'rgb(45, 45, 45)');
    await page.keyboard.press('Escape');
    const background = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--background').trim());
    expect(background).toBe('222.2 84% 4.9%');
    await page.screenshot({ path: join(SHOTS, 'sidebar-light.png') });
  });

  // The chat's input row in both themes: the send button's text follows the theme on its blue,
  // the input takes the page's colours.
  const CHAT_COLOURS = [
    { theme: 'dark', input: 'rgb(15, 23, 42)', inputEdge: 'rgb(71, 85, 105)', inputText: 'rgb(248, 250, 252)', sendText: 'rgb(255, 255, 255)' },
    { theme: 'light', input: 'rgb(241, 245, 249)', inputEdge: 'rgb(203, 213, 225)', inputText: 'rgb(15, 23, 42)', sendText: 'rgb(15, 23, 42)' },
  ];
  for (const c of CHAT_COLOURS) {
    test(`the chat's input row takes the ${c.theme} theme's colours`, async ({ openPage, host }) => {
      host.handle('get_appearance_config', appearance(c.theme, 14));
      const page = await openPage('sidebar');
      await expect(page.locator('html')).toHaveAttribute('data-theme', c.theme);
      const input = page.getByTestId('chat-input');
      await expect(input).toHaveCSS('background-color', c.input);
      await expect(input).toHaveCSS('border-top-color', c.inputEdge);
      await expect(input).toHaveCSS('color', c.inputText);
      const send = page.getByTestId('chat-send-button');
      await expect(send).toHaveCSS('background-color', 'rgb(37, 99, 235)');
      await expect(send).toHaveCSS('color', c.sendText);
    });
  }

  // The settings' colours in both themes, at rest and under the pointer: in the light theme a muted
  // control keeps its colour under the pointer, as it always has.
  const SETTINGS_COLOURS = [
    { theme: 'dark', entry: 'rgb(248, 250, 252)', entryHover: 'rgb(30, 41, 59)', cancel: 'rgb(148, 163, 184)', cancelHover: 'rgb(248, 250, 252)', input: 'rgb(71, 85, 105)' },
    { theme: 'light', entry: 'rgb(15, 23, 42)', entryHover: 'rgb(226, 232, 240)', cancel: 'rgb(100, 116, 139)', cancelHover: 'rgb(100, 116, 139)', input: 'rgb(203, 213, 225)' },
  ];
  for (const c of SETTINGS_COLOURS) {
    test(`settings pages take the ${c.theme} theme's colours at rest and under the pointer`, async ({ openPage, host }) => {
      host.handle('get_appearance_config', appearance(c.theme, 14));
      host.handle('get_llm_models', () => []);
      const page = await openPage('sidebar');
      await expect(page.locator('html')).toHaveAttribute('data-theme', c.theme);
      await page.getByTestId('settings-button').click();
      const entry = page.getByTestId('settings-entry-llm');
      await expect(entry).toHaveCSS('color', c.entry);
      await entry.hover();
      await expect(entry).toHaveCSS('background-color', c.entryHover);
      await entry.click();
      await page.getByTestId('add-model-button').click();
      const cancel = page.getByTestId('model-form-cancel');
      await page.mouse.move(0, 0);
      await expect(cancel).toHaveCSS('color', c.cancel);
      await cancel.hover();
      await expect(cancel).toHaveCSS('color', c.cancelHover);
      await expect(page.locator('input').first()).toHaveCSS('border-top-color', c.input);
    });
  }

  test('the root font size scales rem sizes and the font stacks come from the theme', async ({ openPage, host }) => {
    host.handle('get_appearance_config', appearance('dark', 20, 'zh-TW'));
    const page = await openPage('sidebar');
    await expect(page.locator('html')).toHaveCSS('font-size', '20px');
    await expect(page.getByTestId('sidebar-title')).toHaveCSS('font-size', '17.5px');
    const mono = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--font-mono').trim());
    expect(mono.startsWith('ui-monospace, SFMono-Regular, Menlo')).toBe(true);
    const root = await page.evaluate(() => getComputedStyle(document.documentElement).fontFamily);
    expect(root.startsWith('Inter, system-ui')).toBe(true);
    await expect(page.getByTestId('disclaimer')).toHaveText('AI 可能會出錯，請驗證重要資訊。');
    await page.screenshot({ path: join(SHOTS, 'sidebar-dark-font20-zh-TW.png') });
  });

  test('without an appearance answer the page falls back to dark at 14px', async ({ openPage, host }) => {
    host.handle('get_appearance_config', () => {
      throw new Error('文件系统错误: denied');
    });
    const page = await openPage('sidebar');
    await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark');
    await expect(page.locator('html')).toHaveCSS('font-size', '14px');
  });
});

for (const scheme of ['dark', 'light'] as const) {
  test.describe(`${scheme} system`, () => {
    // Drawn at four device pixels per CSS pixel, so the 70 x 70 ball can be looked at.
    test.use({ colorScheme: scheme, deviceScaleFactor: 4 });

    test(`floating ball on a ${scheme} system`, async ({ openPage }) => {
      const page = await openPage('floatingball');
      await page.setViewportSize({ width: 70, height: 70 });
      await expect(page.getByTestId('floating-ball')).toHaveCSS('width', '48px');
      await page.screenshot({ path: join(SHOTS, `floatingball-${scheme}.png`), omitBackground: true });
    });

    test(`update page follows the ${scheme} system for its body and never takes the light overrides`, async ({ openPage }) => {
      const page = await openPage('updater');
      await page.setViewportSize({ width: 520, height: 440 });
      await expect(page.getByTestId('updater-title')).toBeVisible();
      expect(await page.locator('html').getAttribute('data-theme')).toBeNull();
      const body = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      expect(body).toBe(scheme === 'dark' ? 'rgb(2, 8, 23)' : 'rgb(255, 255, 255)');
      await expect(page.getByTestId('updater-view')).toHaveCSS('background-color', 'rgb(30, 30, 46)');
      await page.screenshot({ path: join(SHOTS, `updater-${scheme}.png`) });
    });
  });
}
