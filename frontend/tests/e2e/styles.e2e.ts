// Themes and font variables on the real sheets: computed colours for the mapped classes, the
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

  test('light theme recolours the mapped classes while the variables stay dark on a dark system', async ({ openPage, host }) => {
    host.handle('get_appearance_config', appearance('light', 14));
    const page = await openPage('sidebar');
    await expect(page.locator('html')).toHaveAttribute('data-theme', 'light');
    await expect(page.getByTestId('sidebar-app')).toHaveCSS('background-color', 'rgb(241, 245, 249)');
    await expect(page.locator('header')).toHaveCSS('background-color', 'rgb(226, 232, 240)');
    await expect(page.getByTestId('welcome-message')).toHaveCSS('background-color', 'rgb(255, 255, 255)');
    await expect(page.getByTestId('welcome-message')).toHaveCSS('color', 'rgb(15, 23, 42)');
    await expect(page.getByTestId('disclaimer')).toHaveCSS('color', 'rgb(100, 116, 139)');
    // The menu's #2d2d2d is not in the map and keeps its dark value.
    await page.locator('header').click({ button: 'right' });
    await expect(page.getByTestId('context-menu')).toHaveCSS('background-color', 'rgb(45, 45, 45)');
    await page.keyboard.press('Escape');
    const background = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--background').trim());
    expect(background).toBe('222.2 84% 4.9%');
    await page.screenshot({ path: join(SHOTS, 'sidebar-light.png') });
  });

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
