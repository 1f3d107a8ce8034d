// The agent, hotkey, appearance and About pages on the fake host with the test clock: load,
// failure and retry, saves and their delay, reset, the font picker, the plug-in rows, the
// usage-data switch, links, the factory reset, and the mended faults (a pending save is sent when
// the page is left; one page's saves go out one after another; the global shortcut needs Ctrl or
// Alt).
import type { BrowserContext, Page } from '@playwright/test';
import { test, expect } from '../harness/fixtures';
import type { FakeHost } from '../harness/fake-host';

const T0 = new Date('2026-12-16T12:00:00Z');

// Opens a settings page with the page clock paused, so the save delay moves only with the test.
async function openSettingsPage(context: BrowserContext, openPage: (n: 'sidebar') => Promise<Page>, entry: string): Promise<Page> {
  await context.clock.install({ time: T0 });
  const page = await openPage('sidebar');
  await context.clock.pauseAt(new Date(T0.getTime() + 60_000));
  await page.getByTestId('settings-button').click();
  await page.getByTestId(`settings-entry-${entry}`).click();
  return page;
}

// Every command the page sent before this returns has reached the host: the page's messages
// arrive in order, and the footer's model read is sent last.
async function fence(page: Page, host: FakeHost): Promise<void> {
  const before = host.callsOf('get_llm_models').length;
  await page.evaluate(() => window.dispatchEvent(new Event('llm-models-changed')));
  await expect.poll(() => host.callsOf('get_llm_models').length).toBeGreaterThan(before);
}

const toast = (page: Page) => page.getByTestId('toast');

test.beforeEach(({ host }) => {
  host.handle('get_llm_models', () => []);
});

test.describe('agent page', () => {
  test('loads, clamps the iteration limit and saves a burst of changes once, 300 ms after the last', async ({ context, openPage, host }) => {
    host.handle('get_agent_settings', () => ({ maxAgenticIterations: 20, responseLanguage: 'system' })).handle('update_agent_settings', () => null);
    const page = await openSettingsPage(context, openPage, 'agent');
    const input = page.locator('#max-iterations');
    await expect(input).toHaveValue('20');
    await input.fill('0');
    await expect(input).toHaveValue('1');
    await input.fill('5000');
    await expect(input).toHaveValue('1000');
    await page.getByTestId('response-language-select').selectOption('zh-TW');
    await context.clock.runFor(299);
    await fence(page, host);
    expect(host.callsOf('update_agent_settings')).toEqual([]);
    const changed = page.evaluate(() => new Promise((r) => window.addEventListener('agent-settings-changed', (e) => r((e as CustomEvent).detail), { once: true })));
    await context.clock.runFor(1);
    await expect(toast(page)).toHaveText('Agent settings saved');
    expect(host.callsOf('update_agent_settings').map((c) => c.args)).toEqual([{ settings: { maxAgenticIterations: 1000, responseLanguage: 'zh-TW' } }]);
    expect(await changed).toEqual({ maxAgenticIterations: 1000, responseLanguage: 'zh-TW' });

    host.handle('update_agent_settings', () => {
      throw new Error('文件系统错误: read-only');
    });
    await input.fill('7');
    await context.clock.runFor(300);
    await expect(toast(page)).toHaveText('Save failed: 文件系统错误: read-only');
    await expect(input).toHaveValue('7');
  });

  test('a change made just before leaving is saved when the page is left, and read back on return', async ({ context, openPage, host }) => {
    let stored = { maxAgenticIterations: 50, responseLanguage: 'system' };
    host.handle('get_agent_settings', () => stored);
    const page = await openSettingsPage(context, openPage, 'agent');
    await page.getByTestId('response-language-select').selectOption('en');
    await context.clock.runFor(100);
    const save = host.hold('update_agent_settings');
    await page.getByTestId('page-back').click();
    await expect(page.getByTestId('settings-page')).toBeVisible();
    expect((await save.called).args).toEqual({ settings: { maxAgenticIterations: 50, responseLanguage: 'en' } });
    // Back on the page before the save is answered: the read waits for it.
    await page.getByTestId('settings-entry-agent').click();
    await fence(page, host);
    expect(host.callsOf('get_agent_settings')).toHaveLength(2);
    stored = { maxAgenticIterations: 50, responseLanguage: 'en' };
    save.resolve(null);
    await expect(page.getByTestId('response-language-select')).toHaveValue('en');
    expect(host.callsOf('get_agent_settings')).toHaveLength(3);
    // The timer that was pending does not send a second time.
    await context.clock.runFor(1000);
    await fence(page, host);
    expect(host.callsOf('update_agent_settings')).toHaveLength(1);
  });

  test('a failed load shows the error and retries', async ({ context, openPage, host }) => {
    host.handle('get_agent_settings', () => {
      throw new Error('配置格式错误: x');
    });
    const page = await openSettingsPage(context, openPage, 'agent');
    await expect(page.getByTestId('load-error')).toHaveText('Failed to load config: 配置格式错误: x');
    host.handle('get_agent_settings', () => ({ maxAgenticIterations: 9, responseLanguage: 'en' }));
    await page.getByTestId('retry-button').click();
    await expect(page.locator('#max-iterations')).toHaveValue('9');
  });
});

test.describe('hotkeys page', () => {
  const STORED = { global: { toggleSidebar: 'Ctrl+Shift+S' }, local: { sendMessage: 'Enter' } };

  test('records a shortcut with a modifier, refuses a bare key, and saves the send key and the reset', async ({ context, openPage, host }) => {
    host.handle('get_hotkey_config', () => STORED).handle('update_hotkey_config', () => null).handle('reset_hotkey_config', () => STORED);
    const page = await openSettingsPage(context, openPage, 'hotkeys');
    const recorder = page.getByTestId('hotkey-input');
    await expect(recorder).toHaveText('Ctrl+Shift+S');
    await recorder.click();
    await expect(recorder).toHaveAttribute('data-recording', 'true');
    await expect(recorder).toHaveText('Press a key...');
    await page.keyboard.press('Shift');
    await page.keyboard.press('s');
    await page.keyboard.press('Enter');
    await expect(page.getByTestId('hotkey-invalid')).toHaveText('Invalid shortcut: hold Ctrl or Alt together with the key');
    await expect(recorder).toHaveAttribute('data-recording', 'true');
    await page.keyboard.press('Escape');
    await expect(recorder).toHaveText('Ctrl+Shift+S');
    await expect(page.getByTestId('hotkey-invalid')).toHaveCount(0);
    await recorder.click();
    await page.keyboard.press('Control+Alt+K');
    await expect(recorder).toHaveText('Ctrl+Alt+K');
    await expect(toast(page)).toHaveText('Hotkeys saved');
    await page.getByRole('button', { name: 'Ctrl+Enter' }).click();
    await expect.poll(() => host.callsOf('update_hotkey_config').map((c) => c.args.config)).toEqual([
      { global: { toggleSidebar: 'Ctrl+Alt+K' }, local: { sendMessage: 'Enter' } },
      { global: { toggleSidebar: 'Ctrl+Alt+K' }, local: { sendMessage: 'Ctrl+Enter' } },
    ]);
    await page.getByTestId('hotkeys-reset').click();
    await expect(toast(page)).toHaveText('Hotkeys reset to default');
    await expect(recorder).toHaveText('Ctrl+Shift+S');
    await expect(page.getByRole('button', { name: 'Enter', exact: true })).toHaveAttribute('data-selected', 'true');
    host.handle('reset_hotkey_config', () => {
      throw new Error('文件系统错误: x');
    });
    await page.getByTestId('hotkeys-reset').click();
    await expect(toast(page)).toHaveText('Reset failed: 文件系统错误: x');
  });

  test('two quick changes are saved one after the other, the newest last; a failure reloads', async ({ context, openPage, host }) => {
    let stored = STORED;
    host.handle('get_hotkey_config', () => stored);
    const page = await openSettingsPage(context, openPage, 'hotkeys');
    await expect(page.getByTestId('hotkey-input')).toHaveText('Ctrl+Shift+S');
    const first = host.hold('update_hotkey_config');
    await page.getByRole('button', { name: 'Ctrl+Enter' }).click();
    await first.called;
    await page.getByTestId('hotkey-input').click();
    await page.keyboard.press('Alt+F5');
    await fence(page, host);
    expect(host.callsOf('update_hotkey_config')).toHaveLength(1);
    const second = host.hold('update_hotkey_config');
    first.resolve(null);
    expect((await second.called).args.config).toEqual({ global: { toggleSidebar: 'Alt+F5' }, local: { sendMessage: 'Ctrl+Enter' } });
    stored = { global: { toggleSidebar: 'Ctrl+Shift+S' }, local: { sendMessage: 'Ctrl+Enter' } };
    second.reject('快捷键 Alt+F5 可能已被其他应用占用: Failed to register shortcut: taken');
    await expect(toast(page)).toHaveText('Save failed: 快捷键 Alt+F5 可能已被其他应用占用: Failed to register shortcut: taken');
    await expect(page.getByTestId('hotkey-input')).toHaveText('Ctrl+Shift+S');
    expect(host.callsOf('get_hotkey_config')).toHaveLength(2);
  });

  test('a failed load shows the error and retries', async ({ context, openPage, host }) => {
    host.handle('get_hotkey_config', () => {
      throw new Error('配置格式错误: x');
    });
    const page = await openSettingsPage(context, openPage, 'hotkeys');
    await expect(page.getByTestId('load-error')).toHaveText('Failed to load config: 配置格式错误: x');
    await expect(page.getByTestId('hotkey-input')).toHaveCount(0);
    host.handle('get_hotkey_config', () => STORED);
    await page.getByTestId('retry-button').click();
    await expect(page.getByTestId('hotkey-input')).toHaveText('Ctrl+Shift+S');
    await expect(page.getByTestId('load-error')).toHaveCount(0);
    expect(host.callsOf('get_hotkey_config')).toHaveLength(2);
  });
});

test.describe('appearance page', () => {
  const FONTS = [
    { name: 'DejaVu Sans Mono', displayName: 'DejaVu Sans Mono' },
    { name: 'Monoid', displayName: 'Monoid' },
    { name: 'Noto Sans CJK SC', displayName: '思源黑体' },
  ];

  test('applies each change at once and saves a burst once; leaving sends a pending save', async ({ context, openPage, host }) => {
    host
      .handle('get_appearance_config', () => ({ theme: 'dark', language: 'en', fontFamily: 'Gone Sans', fontSize: 13 }))
      .handle('get_system_fonts', () => FONTS)
      .handle('update_appearance_config', () => null);
    const page = await openSettingsPage(context, openPage, 'appearance');
    await expect(page.getByTestId('font-button')).toHaveText('Gone Sans');
    for (const size of [12, 14, 16, 18, 20]) await expect(page.getByTestId(`font-size-${size}`)).toHaveAttribute('data-selected', 'false');
    const root = page.locator('html');
    await page.getByRole('button', { name: 'Light' }).click();
    await expect(root).toHaveAttribute('data-theme', 'light');
    await page.getByRole('button', { name: 'Dark' }).click();
    await expect(root).toHaveAttribute('data-theme', 'dark');
    await page.getByRole('button', { name: 'Light' }).click();
    await expect(root).toHaveAttribute('data-theme', 'light');
    await context.clock.runFor(300);
    await expect(toast(page)).toHaveText('Appearance settings saved');
    expect(host.callsOf('update_appearance_config').map((c) => c.args.config)).toEqual([{ theme: 'light', language: 'en', fontFamily: 'Gone Sans', fontSize: 13 }]);

    await page.getByTestId('font-size-18').click();
    await expect(root).toHaveCSS('font-size', '18px');
    await expect(page.getByTestId('font-size-18')).toHaveAttribute('data-selected', 'true');
    await page.getByTestId('page-back').click();
    await expect.poll(() => host.callsOf('update_appearance_config')).toHaveLength(2);
    expect(host.callsOf('update_appearance_config')[1].args.config).toMatchObject({ fontSize: 18 });
    await expect(root).toHaveCSS('font-size', '18px');
  });

  test('the font picker searches, marks the choice and hands it over', async ({ context, openPage, host }) => {
    host
      .handle('get_appearance_config', () => ({ theme: 'dark', language: 'en', fontFamily: 'Monoid', fontSize: 14 }))
      .handle('get_system_fonts', () => FONTS)
      .handle('update_appearance_config', () => null);
    const page = await openSettingsPage(context, openPage, 'appearance');
    await page.getByTestId('font-button').click();
    const picker = page.getByTestId('font-picker');
    await expect(page.getByTestId('font-search')).toBeFocused();
    const options = picker.getByTestId('font-option');
    await expect(options).toHaveText(['System Default', 'DejaVu Sans Mono', 'Monoid', '思源黑体']);
    await expect(options.nth(2)).toHaveAttribute('data-selected', 'true');
    await page.getByTestId('font-search').fill(' mono');
    await expect(options).toHaveText(['System Default', 'DejaVu Sans Mono']);
    await page.getByTestId('font-search').fill('zzz');
    await expect(options).toHaveText(['System Default']);
    await expect(page.getByTestId('font-no-match')).toHaveText('No matching fonts found');
    await page.keyboard.press('Escape');
    await expect(picker).toHaveCount(0);

    await page.getByTestId('font-button').click();
    await page.getByTestId('font-search').fill('黑体');
    await options.nth(1).click();
    await expect(picker).toHaveCount(0);
    await expect(page.getByTestId('font-button')).toHaveText('思源黑体');
    await expect(page.locator('html')).toHaveAttribute('style', /font-family: "Noto Sans CJK SC", sans-serif/);
    await page.getByTestId('font-button').click();
    await options.first().click();
    await expect(page.getByTestId('font-button')).toHaveText('System Default');
    await context.clock.runFor(300);
    await expect.poll(() => host.callsOf('update_appearance_config').map((c) => c.args.config)).toEqual([{ theme: 'dark', language: 'en', fontFamily: 'system', fontSize: 14 }]);
  });

  test('a failed save shows its error and keeps the change applied', async ({ context, openPage, host }) => {
    host
      .handle('get_appearance_config', () => ({ theme: 'dark', language: 'en', fontFamily: 'system', fontSize: 14 }))
      .handle('get_system_fonts', () => FONTS)
      .handle('update_appearance_config', () => {
        throw new Error('文件系统错误: read-only');
      });
    const page = await openSettingsPage(context, openPage, 'appearance');
    await page.getByRole('button', { name: 'Light' }).click();
    await context.clock.runFor(300);
    await expect(toast(page)).toHaveText('Save failed: 文件系统错误: read-only');
    expect(host.callsOf('update_appearance_config').map((c) => c.args.config)).toEqual([{ theme: 'light', language: 'en', fontFamily: 'system', fontSize: 14 }]);
    await expect(page.locator('html')).toHaveAttribute('data-theme', 'light');
    await expect(page.getByRole('button', { name: 'Light' })).toHaveAttribute('data-selected', 'true');
  });

  test('either load failing shows the error, and retry loads both again', async ({ context, openPage, host }) => {
    host.handle('get_system_fonts', () => {
      throw new Error('fontconfig unavailable');
    });
    const page = await openSettingsPage(context, openPage, 'appearance');
    await expect(page.getByTestId('load-error')).toHaveText('Failed to load config: fontconfig unavailable');
    host.handle('get_system_fonts', () => []);
    await page.getByTestId('retry-button').click();
    await expect(page.getByTestId('font-button')).toHaveText('System Default');
    await expect(page.getByTestId('font-size-14')).toHaveAttribute('data-selected', 'true');
  });
});

test.describe('About page', () => {
  function serveAbout(host: FakeHost) {
    host
      .handle('plugin:app|version', () => '0.1.0')
      .handle('detect_ue_installations', () => [
        { version: '5.4', path: '/opt/UE_5.4' },
        { version: '5.3', path: '/opt/UE_5.3' },
      ])
      .handle('check_plugin_installed', (a) => {
        if (a.uePath === '/opt/UE_5.3') throw new Error('no access');
        return { installed: true, version: '1.2.0' };
      })
      .handle('get_analytics_enabled', () => true)
      .handle('reset_floatingball_store', () => null)
      .handle('reset_first_run', () => null);
  }

  test('shows the version and every engine, a failed check as not installed, and re-checks', async ({ context, openPage, host }) => {
    serveAbout(host);
    const page = await openSettingsPage(context, openPage, 'about');
    await expect(page.getByTestId('about-version')).toHaveText('v0.1.0');
    await expect(page.getByTestId('about-ue-5.4')).toHaveText(/UE 5\.4\s*Installed/);
    await expect(page.getByTestId('about-ue-5.3')).toHaveText(/UE 5\.3\s*Not Installed/);
    expect(host.callsOf('check_plugin_installed').map((c) => c.args)).toEqual([{ uePath: '/opt/UE_5.4' }, { uePath: '/opt/UE_5.3' }]);
    const section = page.getByTestId('plugin-status-section');

    host.handle('detect_ue_installations', () => []);
    await page.getByTestId('plugin-recheck-button').click();
    await expect(section).toContainText('No UE installation found');
    const held = host.hold('detect_ue_installations');
    await page.getByTestId('plugin-recheck-button').click();
    await held.called;
    await expect(page.getByTestId('plugin-recheck-button')).toBeDisabled();
    held.reject('registry unreadable');
    await expect(section).toContainText('Detection failed');
    await expect(page.getByTestId('plugin-recheck-button')).toBeEnabled();
  });

  test('a failed version read shows the error view, and retry loads it', async ({ context, openPage, host }) => {
    serveAbout(host);
    host.handle('plugin:app|version', () => {
      throw new Error('no version');
    });
    const page = await openSettingsPage(context, openPage, 'about');
    await expect(page.getByTestId('load-error')).toHaveText('Failed to load version info: no version');
    host.handle('plugin:app|version', () => '0.1.0');
    await page.getByTestId('retry-button').click();
    await expect(page.getByTestId('about-version')).toHaveText('v0.1.0');
  });

  test('the usage-data switch changes only once saved; links open; the licence folds open', async ({ context, openPage, host }) => {
    serveAbout(host);
    host.handle('set_analytics_enabled', () => {
      throw new Error('文件系统错误: x');
    });
    const page = await openSettingsPage(context, openPage, 'about');
    const toggle = page.getByTestId('analytics-toggle');
    await expect(toggle).toBeChecked();
    await toggle.click();
    await expect.poll(() => host.callsOf('set_analytics_enabled').length).toBe(1);
    await fence(page, host);
    await expect(toggle).toBeChecked();
    host.handle('set_analytics_enabled', () => null);
    await toggle.click();
    await expect(toggle).not.toBeChecked();
    await expect(page.getByTestId('analytics-status')).toHaveText('Disabled');
    expect(host.callsOf('set_analytics_enabled').map((c) => c.args)).toEqual([{ enabled: false }, { enabled: false }]);

    await page.getByTestId('link-source').click();
    await page.getByTestId('link-feedback').click();
    await expect.poll(() => host.callsOf('plugin:opener|open_url').length).toBe(2);
    const [source, feedback] = host.callsOf('plugin:opener|open_url').map((c) => String(c.args.url));
    expect(source).toMatch(/^https:\/\//);
    expect(feedback).toMatch(/^https:\/\//);
    host.handle('plugin:opener|open_url', () => {
      throw new Error('no browser');
    });
    await page.getByTestId('link-source').click();
    await expect(toast(page)).toHaveText('Failed to open link: no browser');

    await expect(page.getByTestId('license-text')).toHaveCount(0);
    await page.getByTestId('license-toggle').click();
    await expect(page.getByTestId('license-text')).toContainText('MIT License');
  });

  test('the factory reset asks, then resets the ball store before the first-run mark', async ({ context, openPage, host }) => {
    serveAbout(host);
    const page = await openSettingsPage(context, openPage, 'about');
    await page.getByTestId('factory-reset-button').click();
    await expect(page.getByRole('dialog')).toContainText('This will reset:');
    await page.getByTestId('confirm-dialog-cancel').click();
    await fence(page, host);
    expect(host.callsOf('reset_floatingball_store')).toEqual([]);

    const held = host.hold('reset_floatingball_store');
    await page.getByTestId('factory-reset-button').click();
    await page.getByTestId('confirm-dialog-confirm').click();
    await held.called;
    await expect(page.getByTestId('factory-reset-button')).toBeDisabled();
    expect(host.callsOf('reset_first_run')).toEqual([]);
    held.resolve(null);
    await expect(toast(page)).toHaveText('Factory reset complete. Restart to apply.');
    await expect(page.getByTestId('factory-reset-button')).toBeEnabled();
    const order = host.calls.map((c) => c.cmd).filter((c) => c === 'reset_floatingball_store' || c === 'reset_first_run');
    expect(order).toEqual(['reset_floatingball_store', 'reset_first_run']);

    host.handle('reset_floatingball_store', () => {
      throw new Error('store locked');
    });
    await page.getByTestId('factory-reset-button').click();
    await page.getByTestId('confirm-dialog-confirm').click();
    await expect(toast(page)).toHaveText('Save failed: store locked');
    expect(host.callsOf('reset_first_run')).toHaveLength(1);
  });
});
