// The first-run wizard over the sidebar, against the fake host: steps and navigation, the model
// step's gate and cards, the plug-in rows, the usage-data consent, the tour, and the keyboard.
import type { Page } from '@playwright/test';
import { test, expect } from '../harness/fixtures';
import type { FakeHost } from '../harness/fake-host';

interface Model {
  id: string;
  name: string;
  provider: string;
  validated: boolean;
  isDefault: boolean;
}

// A model list the commands change, and the first run not yet completed.
function serveWizard(host: FakeHost, start: Array<Partial<Model>> = []) {
  const models: Model[] = start.map((m, i) => ({ id: `m${i + 1}`, name: `Model ${i + 1}`, provider: 'openai', validated: false, isDefault: i === 0, ...m }));
  let next = models.length + 1;
  host
    .handle('is_first_run', () => true)
    .handle('complete_first_run', () => null)
    .handle('get_dock_state', () => ({ enabled: false, width: 320, side: 'right' }))
    .handle('can_dock', () => true)
    .handle('get_always_on_top', () => false)
    .handle('get_llm_models', () => models.map((m) => ({ ...m })))
    .handle('add_llm_model', (a) => {
      const m = a.model as Model;
      const stored = { ...m, id: `m${next++}`, isDefault: models.length === 0 };
      models.push(stored);
      return stored;
    })
    .handle('delete_llm_model', (a) => {
      const i = models.findIndex((m) => m.id === a.id);
      if (i >= 0) models.splice(i, 1);
      return i >= 0;
    })
    .handle('validate_llm_model', (a) => {
      const m = models.find((x) => x.id === a.id)!;
      m.validated = true;
      return { valid: true, error: null };
    })
    .handle('set_default_llm_model', (a) => {
      for (const m of models) m.isDefault = m.id === a.id;
      return true;
    })
    .handle('detect_ue_installations', () => []);
  return models;
}

async function openWizard(openPage: (n: 'sidebar') => Promise<Page>): Promise<Page> {
  const page = await openPage('sidebar');
  await expect(page.getByTestId('welcome-step')).toBeVisible();
  return page;
}

// Moves on with the Next button until `step` is shown.
async function goToStep(page: Page, step: number) {
  const wizard = page.getByTestId('first-run-wizard');
  for (;;) {
    const at = Number(await wizard.getAttribute('data-step'));
    if (at === step) return;
    await expect(page.getByTestId('wizard-next')).toBeEnabled();
    await page.getByTestId('wizard-next').click();
    await expect(wizard).toHaveAttribute('data-step', String(at + 1));
  }
}

test('six steps with their dots; Back, Next and the texts of the navigation row', async ({ openPage, host, problems }) => {
  serveWizard(host, [{}]);
  const page = await openWizard(openPage);
  const steps = ['welcome-step', 'llm-config-step', 'plugin-check-step', 'analytics-consent-step', 'quick-tour-step', 'complete-step'];
  await expect(page.getByTestId('wizard-prev')).toHaveCount(0);
  await expect(page.getByTestId('wizard-skip')).toHaveText('Skip');
  for (let i = 0; i < steps.length; i++) {
    await goToStep(page, i);
    await expect(page.getByTestId(steps[i])).toBeVisible();
    const active = await page.locator('[data-testid^="step-indicator-"]').evaluateAll((dots) => dots.map((d) => d.getAttribute('data-active')));
    expect(active).toEqual(steps.map((_, k) => (k === i ? 'true' : 'false')));
    await expect(page.getByTestId('wizard-next')).toHaveText(i === 5 ? 'Get Started' : 'Next');
    if (i > 0) await expect(page.getByTestId('wizard-prev')).toHaveText('Back');
  }
  await page.getByTestId('wizard-prev').click();
  await expect(page.getByTestId('quick-tour-step')).toBeVisible();
  expect(host.callsOf('complete_first_run')).toEqual([]);
  expect(problems).toEqual({ errors: [], violations: [] });
});

test('finishing: both the complete step button and Next complete the first run, which a failure leaves open', async ({ openPage, host }) => {
  serveWizard(host, [{}]);
  host.handle('complete_first_run', () => {
    throw new Error('文件系统错误: denied');
  });
  const page = await openWizard(openPage);
  await goToStep(page, 5);
  await page.getByTestId('complete-start-button').click();
  await page.getByTestId('wizard-next').click();
  await expect.poll(() => host.callsOf('complete_first_run').length).toBe(2);
  await expect(page.getByTestId('complete-step')).toBeVisible();
  host.handle('complete_first_run', () => null);
  await page.getByTestId('wizard-next').click();
  await expect(page.getByTestId('wizard-overlay')).toHaveCount(0);
});

test('the welcome step skips the whole wizard', async ({ openPage, host }) => {
  serveWizard(host);
  const page = await openWizard(openPage);
  await page.getByTestId('welcome-skip-button').click();
  await expect(page.getByTestId('wizard-overlay')).toHaveCount(0);
  expect(host.callsOf('complete_first_run')).toHaveLength(1);
});

test('the model step blocks Next until a model exists; the form adds one; deleting the last blocks again', async ({ openPage, host }) => {
  serveWizard(host);
  const page = await openWizard(openPage);
  await page.getByTestId('welcome-start-button').click();
  const next = page.getByTestId('wizard-next');
  await expect(page.getByTestId('llm-config-empty')).toBeVisible();
  await expect(next).toBeDisabled();
  await page.locator('body').press('Enter');
  await expect(page.getByTestId('llm-config-step')).toBeVisible();

  // Back to the welcome step lets Next through again.
  await page.getByTestId('wizard-prev').click();
  await expect(next).toBeEnabled();
  await next.click();
  await expect(next).toBeDisabled();

  await page.getByTestId('llm-config-add-button').click();
  await page.getByTestId('model-form-cancel').click();
  await expect(page.getByTestId('llm-config-empty')).toBeVisible();
  await page.getByTestId('llm-config-add-button').click();
  await page.locator('#model-name').fill('Mine');
  await page.locator('#model-apikey').fill('sk-test');
  // The settings pages' form asks for the model identifier as well.
  if ((await page.locator('#model-identifier').count()) > 0) await page.locator('#model-identifier').fill('gpt-5.4');
  await page.getByTestId('model-form-save').click();
  await expect(page.getByTestId('model-card-m1')).toContainText('Mine');
  await expect(page.getByTestId('model-card-m1')).toContainText('OpenAI');
  await expect(next).toBeEnabled();

  await page.getByTestId('model-delete-m1').click();
  await expect(page.getByTestId('llm-config-empty')).toBeVisible();
  await expect(next).toBeDisabled();
});

test('keys typed into the model form stay in the form; on the page Enter moves on and Escape skips', async ({ openPage, host }) => {
  serveWizard(host, [{}]);
  const page = await openWizard(openPage);
  await goToStep(page, 1);
  await page.getByTestId('llm-config-add-button').click();
  // One row per kind of field the form has (it has no text area); with a model listed, Enter on
  // the page would move on and Escape would skip, so either key leaking out shows.
  const fields = [
    { field: 'text input', selector: '#model-name', value: 'typing' },
    { field: 'select', selector: '#model-provider', value: 'deepseek' },
  ];
  for (const { field, selector, value } of fields) {
    const input = page.locator(selector);
    if (field === 'select') await input.selectOption(value);
    else await input.fill(value);
    // Escape before Enter: Enter opens a select's list, which then takes the keys until closed.
    for (const key of ['Escape', 'Enter', 'Escape']) {
      await input.press(key);
      await expect(page.getByTestId('add-model-form'), `${key} in the ${field}`).toBeVisible();
      await expect(page.getByTestId('first-run-wizard'), `${key} in the ${field}`).toHaveAttribute('data-step', '1');
    }
    await expect(input, field).toHaveValue(value);
    expect(host.callsOf('complete_first_run'), field).toEqual([]);
  }

  await page.getByTestId('model-form-cancel').click();
  await page.locator('body').press('Enter');
  await expect(page.getByTestId('plugin-check-step')).toBeVisible();
  // Enter on a focused button presses that button only.
  await page.getByTestId('wizard-prev').focus();
  await page.keyboard.press('Enter');
  await expect(page.getByTestId('llm-config-step')).toBeVisible();
  await page.locator('body').press('Escape');
  await expect.poll(() => host.callsOf('complete_first_run').length).toBe(1);
  await expect(page.getByTestId('wizard-overlay')).toHaveCount(0);
});

test('returning to the model step blocks Next until the list has loaded; card actions reload it', async ({ openPage, host }) => {
  serveWizard(host, [{}, { provider: 'acme' }]);
  const page = await openWizard(openPage);
  await goToStep(page, 2);
  const held = host.hold('get_llm_models');
  await page.getByTestId('wizard-prev').click();
  await held.called;
  await expect(page.getByTestId('wizard-next')).toBeDisabled();
  held.resolve([]);
  await expect(page.getByTestId('llm-config-empty')).toBeVisible();
  await expect(page.getByTestId('wizard-next')).toBeDisabled();
  await page.getByTestId('wizard-prev').click();
  await page.getByTestId('wizard-next').click();

  const second = page.getByTestId('model-card-m2');
  await expect(second).toContainText('acme');
  await expect(page.getByTestId('wizard-next')).toBeEnabled();
  await expect(page.getByTestId('model-set-default-m1')).toHaveCount(0);
  await expect(second).toContainText('Not Validated');
  const reads = () => host.callsOf('get_llm_models').length;
  let before = reads();
  await page.getByTestId('model-validate-m2').click();
  await expect(second).toContainText('Validated');
  await expect(second).not.toContainText('Not Validated');
  await page.getByTestId('model-set-default-m2').click();
  await expect(page.getByTestId('model-set-default-m1')).toBeVisible();
  await expect(second).toContainText('Active');
  expect(reads()).toBe(before + 2);
  expect(host.callsOf('validate_llm_model').map((c) => c.args)).toEqual([{ id: 'm2' }]);

  // A failed action reloads nothing and says nothing.
  host.handle('delete_llm_model', () => {
    throw new Error('模型未找到: m1');
  });
  before = reads();
  await page.getByTestId('model-delete-m1').click();
  await host.answered('delete_llm_model', page);
  expect(reads()).toBe(before);
  await expect(page.getByTestId('model-card-m1')).toBeVisible();
});

test('plug-in rows: only 5.x engines, checked together, a failed check reads not installed', async ({ openPage, host }) => {
  serveWizard(host, [{}]);
  host.handle('detect_ue_installations', () => [
    { version: '5.4', path: '/opt/UE_5.4' },
    { version: '5.3', path: '/opt/UE_5.3' },
    { version: '4.27', path: '/opt/UE_4.27' },
  ]);
  const first = host.hold('check_plugin_installed');
  const second = host.hold('check_plugin_installed');
  const page = await openWizard(openPage);
  await goToStep(page, 2);
  await first.called;
  await second.called;
  await expect(page.getByTestId('ue-version-5.4')).toContainText('Unreal Engine 5.4');
  await expect(page.getByTestId('ue-version-4.27')).toHaveCount(0);
  await expect(page.getByTestId('plugin-status-5.4')).toHaveText('Detecting UE installations...');
  first.resolve({ installed: true, version: '1.2.0' });
  await host.answered('check_plugin_installed', page);
  // Shown together once both have answered.
  await expect(page.getByTestId('plugin-status-5.4')).toHaveText('Detecting UE installations...');
  second.reject('文件系统错误: denied');
  await expect(page.getByTestId('plugin-status-5.4')).toHaveText('Installed');
  await expect(page.getByTestId('plugin-status-5.3')).toHaveText('Not Installed');
  expect(host.callsOf('check_plugin_installed').map((c) => c.args.uePath).sort()).toEqual(['/opt/UE_5.3', '/opt/UE_5.4']);

  await page.getByTestId('fab-install-button').click();
  await expect.poll(() => host.callsOf('plugin:opener|open_url').map((c) => c.args)).toEqual([{ url: 'https://www.fab.com/s?q=Drovelith' }]);

  host.handle('detect_ue_installations', () => [{ version: '4.27', path: '/opt/UE_4.27' }]);
  await page.getByTestId('plugin-recheck-button').click();
  await expect(page.getByTestId('plugin-check-none')).toContainText('No UE installation found');
  await expect(page.getByTestId('wizard-next')).toBeEnabled();
});

test('consent: nothing ticked until the stored value is known; a failed read stays unticked', async ({ openPage, host }) => {
  serveWizard(host, [{}]);
  const page = await openWizard(openPage);
  await goToStep(page, 2);
  const read = host.hold('get_analytics_enabled');
  await page.getByTestId('wizard-next').click();
  await read.called;
  const box = page.getByTestId('analytics-consent-toggle');
  await expect(box).not.toBeChecked();
  await expect(page.getByTestId('analytics-consent-title')).toHaveText('Usage Data');
  await expect(page.getByTestId('analytics-consent-label')).toHaveText('Usage data collection is off');
  read.resolve(true);
  await expect(box).toBeChecked();
  await expect(page.getByTestId('analytics-consent-label')).toHaveText('Usage data collection is on');

  // Going back and forth reads the stored value again; this time the read fails.
  host.handle('get_analytics_enabled', () => {
    throw new Error('配置格式错误: bad');
  });
  await page.getByTestId('wizard-prev').click();
  await page.getByTestId('wizard-next').click();
  await host.answered('get_analytics_enabled', page);
  await expect(box).not.toBeChecked();
});

test('consent: a click stores the opposite and tells the pages; a failed store keeps the box', async ({ openPage, host }) => {
  serveWizard(host, [{}]);
  host.handle('get_analytics_enabled', () => true).handle('set_analytics_enabled', () => null);
  host.handle('get_appearance_config', () => ({ theme: 'dark', language: 'zh-CN', fontFamily: 'system', fontSize: 14 }));
  const page = await openWizard(openPage);
  await goToStep(page, 3);
  const box = page.getByTestId('analytics-consent-toggle');
  await expect(box).toBeChecked();
  await expect(page.getByTestId('analytics-consent-title')).toHaveText('使用数据收集');
  await box.click();
  await expect(box).not.toBeChecked();
  await expect(page.getByTestId('analytics-consent-label')).toHaveText('已关闭数据收集');
  expect(host.callsOf('set_analytics_enabled').map((c) => c.args)).toEqual([{ enabled: false }]);
  await expect.poll(() => host.emitted.map((e) => [e.event, e.payload])).toEqual([['analytics-enabled-changed', false]]);

  host.handle('set_analytics_enabled', () => {
    throw new Error('文件系统错误: denied');
  });
  await box.click();
  await host.answered('set_analytics_enabled', page);
  await expect(box).not.toBeChecked();
  expect(host.emitted).toHaveLength(1);
});

test('the tour plays on the test clock; with reduced motion it shows three cards, and plays once that ends', async ({ context, openPage, host }) => {
  serveWizard(host, [{}]);
  const page = await openWizard(openPage);
  await goToStep(page, 3);
  await context.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
  await context.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
  await page.getByTestId('wizard-next').click();
  const stage = page.getByTestId('quick-tour-stage');
  const caption = page.getByTestId('quick-tour-caption');
  await expect(stage).toHaveAttribute('data-scene', 'A');
  await expect(caption).toHaveText('');
  await context.clock.runFor(800);
  await expect(caption).toHaveText('Click the floating ball');
  await context.clock.runFor(2000 + 17 * 60);
  await expect(page.getByTestId('quick-tour-typed')).toHaveText('Make my hero jump');
  await context.clock.runFor(7000 - 2800 - 17 * 60);
  await expect(stage).toHaveAttribute('data-scene', 'fadeToB');
  await expect(caption).toHaveText('');
  await context.clock.runFor(600 + 800);
  await expect(stage).toHaveAttribute('data-scene', 'B');
  await expect(caption).toHaveText('Right-click to open quick menu');
  await expect(page.getByTestId('quick-tour-menu')).toHaveCount(0);
  await context.clock.runFor(100);
  await expect(page.getByTestId('quick-tour-menu')).toBeVisible();
  await expect(page.getByTestId('quick-tour-menu')).toContainText('⚡ Optimize Blueprint📝 Add Comment');

  await page.emulateMedia({ reducedMotion: 'reduce' });
  await expect(page.getByTestId('quick-tour-card')).toHaveCount(3);
  await expect(stage).toHaveCount(0);
  await expect(page.getByTestId('quick-tour-cards')).toContainText('Click the floating ball');
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await expect(stage).toHaveAttribute('data-scene', 'A');
  await expect(stage).toHaveAttribute('data-phase', 'init');
});

test.describe('with reduced motion requested', () => {
  test.use({ reducedMotion: 'reduce' });

  test('the tour starts with the cards', async ({ openPage, host }) => {
    serveWizard(host, [{}]);
    const page = await openWizard(openPage);
    await goToStep(page, 4);
    await expect(page.getByTestId('quick-tour-card')).toHaveCount(3);
    await expect(page.getByTestId('quick-tour-stage')).toHaveCount(0);
  });
});
