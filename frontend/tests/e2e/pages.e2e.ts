// The three documents: what each loads, its title, its policy, and the language it starts in.
import { test, expect } from '../harness/fixtures';

const PAGES = [
  // The copilot's port is known at start, so the sidebar fetches the chat chunk as well; not the
  // Markdown renderer and its formula sheet, which wait for the first answer.
  { name: 'sidebar', title: 'Drovelith AI', lang: 'en', chunks: ['sidebar', 'framework', 'app', 'chat'], css: ['main'] },
  { name: 'floatingball', title: 'Drovelith', lang: 'en', chunks: ['floatingball', 'framework', 'app'], css: ['floatingball'] },
  { name: 'updater', title: 'Drovelith 更新', lang: 'zh-CN', chunks: ['updater', 'framework'], css: ['main'] },
] as const;

for (const p of PAGES) {
  test(`${p.name} loads only its own script, its shared chunks and its sheet, under its policy`, async ({ openPage, requests, problems }) => {
    const page = await openPage(p.name);
    await expect(page).toHaveTitle(p.title);
    await expect(page.locator('html')).toHaveAttribute('lang', p.lang);
    await expect(page.locator('#root > *').first()).toBeVisible();
    if (p.name === 'sidebar') await expect(page.getByTestId('chat-input')).toBeVisible();
    const assets = requests.filter((r) => r.startsWith('/assets/'));
    const scripts = assets.filter((r) => r.endsWith('.js')).map((r) => r.replace(/^\/assets\/(.+)-[\w-]{8}\.js$/, '$1'));
    const sheets = assets.filter((r) => r.endsWith('.css')).map((r) => r.replace(/^\/assets\/(.+)-[\w-]{8}\.css$/, '$1'));
    // The bundler's tiny module runtime is shared by all three pages as well.
    expect(scripts.filter((s) => s !== 'rolldown-runtime').sort()).toEqual([...p.chunks].sort());
    expect([...sheets].sort()).toEqual([...p.css].sort());
    for (const a of assets) expect(a).toMatch(/^\/assets\/[\w.-]+-[\w-]{8}\.(js|css)$/);
    const csp = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content');
    expect(csp).toContain("script-src 'self'");
    expect(problems).toEqual({ errors: [], violations: [] });
  });
}

test('the floating ball page is see-through outside the ball', async ({ openPage, problems }) => {
  const page = await openPage('floatingball');
  await expect(page.getByTestId('floating-ball')).toBeVisible();
  const bg = await page.evaluate(() =>
    ['html', 'body', '#root'].map((s) => getComputedStyle(document.querySelector(s)!).backgroundColor),
  );
  expect(bg).toEqual(['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)']);
  await expect(page.getByTestId('floating-ball')).toHaveAttribute('title', '打开 Drovelith AI (UE 未连接)');
  await expect(page.getByTestId('ue-status-dot')).toBeVisible();
  expect(problems).toEqual({ errors: [], violations: [] });
});

test.describe('start-up language', () => {
  test.use({ locale: 'zh-HK' });

  test('a page that starts before any language was applied follows the browser: zh-HK shows English', async ({ openPage }) => {
    const page = await openPage('updater');
    await expect(page.getByTestId('updater-title')).toHaveText('New version available');
  });

  test('the sidebar maps the system language zh-HK to Simplified Chinese and the other pages follow it', async ({ openPage, host }) => {
    const sidebar = await openPage('sidebar');
    await expect(sidebar.getByTestId('disclaimer')).toHaveText('AI 可能会犯错，请验证重要信息。');
    void host;
    const updater = await openPage('updater');
    await expect(updater.getByTestId('updater-title')).toHaveText('发现新版本');
  });

  test('a chosen zh-TW reaches a page opened later through the shared storage', async ({ openPage, host }) => {
    host.handle('get_appearance_config', () => ({ theme: 'dark', language: 'zh-TW', fontFamily: 'system', fontSize: 14 }));
    const sidebar = await openPage('sidebar');
    await expect(sidebar.getByTestId('disclaimer')).toHaveText('AI 可能會出錯，請驗證重要資訊。');
    const updater = await openPage('updater');
    await expect(updater.getByTestId('updater-title')).toHaveText('發現新版本');
    expect(await updater.evaluate(() => localStorage.getItem('i18nextLng'))).toBe('zh-TW');
  });

  test('the query parameter lng wins over everything else', async ({ openPage }) => {
    const page = await openPage('updater', '?lng=zh-TW');
    await expect(page.getByTestId('updater-title')).toHaveText('發現新版本');
  });
});
