// The model pages on the fake host: the cards and their masking, the form's checks and protocol
// rules, add, edit, duplicate and delete with their toasts, validate and set default, and the
// mended faults (an edit keeps the default mark and the check; one click is one check).
import type { Page } from '@playwright/test';
import { test, expect } from '../harness/fixtures';
import type { FakeHost } from '../harness/fake-host';

interface Model {
  id: string;
  name: string;
  provider: string;
  model: string;
  hasApiKey: boolean;
  apiKeyLastFour: string;
  baseUrl: string | null;
  apiProtocol: string | null;
  temperature: number;
  maxTokens: number | null;
  validated: boolean;
  lastValidated: string | null;
  isDefault: boolean;
  reasoningEffort: string | null;
}

const WORK: Model = {
  id: 'm-work',
  name: 'Work',
  provider: 'custom',
  model: 'gpt-4o',
  hasApiKey: true,
  apiKeyLastFour: 'ijkl',
  baseUrl: 'http://127.0.0.1:9/v1',
  apiProtocol: 'openai',
  temperature: 0.3,
  maxTokens: 2048,
  validated: true,
  lastValidated: '2026-12-16T10:00:00Z',
  isDefault: true,
  reasoningEffort: 'high',
};
const SPARE: Model = { ...WORK, id: 'm-spare', name: 'Spare', provider: 'zhipu', model: 'GLM-4.7', apiKeyLastFour: '', baseUrl: null, apiProtocol: null, maxTokens: null, validated: false, lastValidated: null, isDefault: false, reasoningEffort: null };

// What the back end shows of a key: whether there is one and, for a long one, its last four.
function hint(key: string): Pick<Model, 'hasApiKey' | 'apiKeyLastFour'> {
  return { hasApiKey: key !== '', apiKeyLastFour: key.length > 8 ? key.slice(-4) : '' };
}

// A back end that keeps the model list as the model commands do: keys stay in it, a model sent
// without `apiKey` keeps its key, a copy takes the key of `apiKeyFrom`.
function serveModels(host: FakeHost, start: Model[]): { list: Model[] } {
  const store = { list: start.map((m) => ({ ...m })) };
  let next = 1;
  const strip = (sent: Record<string, unknown>): Model => {
    const { apiKey: _key, ...rest } = sent;
    return rest as unknown as Model;
  };
  host
    .handle('get_llm_models', () => store.list)
    .handle('add_llm_model', (a) => {
      const sent = a.model as Record<string, unknown>;
      const from = store.list.find((x) => x.id === a.apiKeyFrom);
      const key = typeof sent.apiKey === 'string' ? hint(sent.apiKey) : from ? { hasApiKey: from.hasApiKey, apiKeyLastFour: from.apiKeyLastFour } : hint('');
      const m = { ...strip(sent), ...key, id: `new-${next++}` };
      store.list.push(m);
      return m;
    })
    .handle('update_llm_model', (a) => {
      const sent = a.model as Record<string, unknown>;
      const i = store.list.findIndex((x) => x.id === sent.id);
      if (i < 0) throw new Error(`模型未找到: ${String(sent.id)}`);
      const old = store.list[i];
      const key = typeof sent.apiKey === 'string' ? hint(sent.apiKey) : { hasApiKey: old.hasApiKey, apiKeyLastFour: old.apiKeyLastFour };
      const m = { ...strip(sent), ...key };
      store.list[i] = m;
      return m;
    })
    .handle('delete_llm_model', (a) => {
      const before = store.list.length;
      store.list = store.list.filter((m) => m.id !== a.id);
      return store.list.length < before;
    })
    .handle('set_default_llm_model', (a) => {
      store.list = store.list.map((m) => ({ ...m, isDefault: m.id === a.id }));
      return true;
    });
  return store;
}

async function openModels(openPage: (n: 'sidebar') => Promise<Page>): Promise<Page> {
  const page = await openPage('sidebar');
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-entry-llm').click();
  await expect(page.getByTestId('llm-page')).toBeVisible();
  return page;
}

const card = (page: Page, id: string) => page.getByTestId(`model-card-${id}`);
const toast = (page: Page) => page.getByTestId('toast');

test('cards show name, provider, badges and the masked key', async ({ openPage, host, problems }) => {
  serveModels(host, [WORK, SPARE]);
  const page = await openModels(openPage);
  const work = card(page, 'm-work');
  await expect(work.getByTestId('model-card-name')).toHaveText('Work');
  await expect(work.getByTestId('model-card-provider')).toHaveText('Custom');
  await expect(work).toContainText('Active');
  await expect(work).toContainText('Validated');
  await expect(card(page, 'm-spare').getByTestId('model-card-provider')).toHaveText('智谱 GLM');
  await expect(card(page, 'm-spare')).toContainText('Not Validated');
  await expect(work.getByLabel('Set as Default')).toHaveCount(0);
  await expect(card(page, 'm-spare').getByLabel('Set as Default')).toHaveCount(1);
  await expect(work).toHaveCSS('opacity', '1');
  await expect(card(page, 'm-spare')).toHaveCSS('opacity', '0.5');

  // Clicks in the action row never fold the card open.
  await work.getByRole('group', { name: 'Model actions' }).click({ position: { x: 2, y: 2 } });
  await expect(work.getByTestId('model-card-details')).toHaveCount(0);
  await work.getByTestId('model-card-toggle').click();
  const details = work.getByTestId('model-card-details');
  await expect(details).toContainText('Model: gpt-4o');
  await expect(details).toContainText('API URL: http://127.0.0.1:9/v1');
  await expect(details).toContainText('Temperature: 0.3');
  await expect(details).toContainText('Max Tokens: 2048');
  await expect(work.getByTestId('model-card-key')).toHaveText('API Key: ••••••••ijkl');
  await expect(work.getByLabel('Show API Key')).toHaveCount(0);  // the pages never hold the key

  await card(page, 'm-spare').getByTestId('model-card-toggle').click();
  const spare = card(page, 'm-spare').getByTestId('model-card-details');
  await expect(card(page, 'm-spare').getByTestId('model-card-key')).toHaveText('API Key: ••••••••');
  await expect(spare).not.toContainText('API URL');
  await expect(spare).not.toContainText('Max Tokens');
  expect(problems).toEqual({ errors: [], violations: [] });
});

test('a failed load shows the error and retries', async ({ openPage, host }) => {
  host.handle('get_llm_models', () => {
    throw new Error('配置格式错误: bad');
  });
  const page = await openModels(openPage);
  await expect(page.getByTestId('load-error')).toHaveText('Load failed: 配置格式错误: bad');
  serveModels(host, []);
  await page.getByTestId('retry-button').click();
  await expect(page.getByTestId('no-models')).toBeVisible();
  await expect(page.getByTestId('add-model-button')).toBeVisible();
});

test('adding checks the fields, then sends the model and returns to the reloaded list', async ({ openPage, host }) => {
  const store = serveModels(host, []);
  const page = await openModels(openPage);
  await page.getByTestId('add-model-button').click();
  await expect(page.getByTestId('page-title')).toHaveText('Add Model');
  await expect(page.getByTestId('add-model-button')).toHaveCount(0);
  await page.getByTestId('model-form-save').click();
  await expect(page.getByTestId('model-name-error')).toHaveText('Model name is required');
  await expect(page.getByTestId('model-apikey-error')).toHaveText('API Key is required');
  await expect(page.getByTestId('model-identifier-error')).toHaveText('Model ID is required');
  await page.locator('#model-name').fill(' Mine ');
  await expect(page.getByTestId('model-name-error')).toHaveCount(0);
  await expect(page.getByTestId('model-apikey-error')).toBeVisible();
  expect(host.callsOf('add_llm_model')).toEqual([]);

  await page.locator('#model-provider').selectOption('minimax');
  await expect(page.locator('#model-identifier')).toHaveAttribute('placeholder', 'MiniMax-M2.7');
  await expect(page.locator('#model-baseurl')).toHaveCount(0);
  await page.locator('#model-apikey').fill('sk-mm');
  await page.locator('#model-identifier').fill('MiniMax-M2.7');
  await page.getByTestId('model-form-save').click();
  await expect(page.getByTestId('model-max-tokens-error')).toHaveText('Max Tokens is required for Anthropic protocol');
  await page.locator('#model-max-tokens').fill('32000');
  await page.locator('#model-temperature').fill('1.2');
  await expect(page.getByTestId('model-temperature-value')).toHaveText('1.2');
  await page.getByTestId('model-form-save').click();
  await expect(toast(page)).toHaveText('Model added');
  await expect(page.getByTestId('llm-page')).toBeVisible();
  expect(host.callsOf('add_llm_model').map((c) => c.args.model)).toEqual([
    { id: '', name: ' Mine ', provider: 'minimax', model: 'MiniMax-M2.7', apiKey: 'sk-mm', baseUrl: null, apiProtocol: null, temperature: 1.2, maxTokens: 32000, validated: false, lastValidated: null, isDefault: false, reasoningEffort: null },
  ]);
  await expect(card(page, store.list[0].id)).toContainText('Mine');
});

test('the custom provider shows address, protocol and reasoning, and protocol switches reset the reasoning', async ({ openPage, host }) => {
  serveModels(host, []);
  const page = await openModels(openPage);
  await page.getByTestId('add-model-button').click();
  await expect(page.locator('#model-api-protocol')).toHaveCount(0);
  await page.locator('#model-provider').selectOption('custom');
  await expect(page.locator('#model-identifier')).toHaveAttribute('placeholder', 'gpt-4o');
  await page.locator('#model-api-protocol').selectOption('openai-responses');
  await page.locator('#model-reasoning-effort').selectOption('xhigh');
  await page.locator('#model-api-protocol').selectOption('anthropic');
  await expect(page.locator('#model-reasoning-effort')).toHaveValue('none');
  await expect(page.locator('#model-max-tokens')).toHaveAttribute('placeholder', 'Required (e.g. 32000)');
  await expect(page.locator('#model-baseurl')).toHaveAttribute('placeholder', /\/v1\/messages$/);
  await page.locator('#model-reasoning-effort').selectOption('high');
  await page.locator('#model-api-protocol').selectOption('openai');
  await expect(page.locator('#model-reasoning-effort')).toHaveValue('high');
  await page.locator('#model-api-protocol').selectOption('gemini');
  await expect(page.locator('#model-reasoning-effort')).toHaveCount(0);
  await page.locator('#model-api-protocol').selectOption('openai');
  await expect(page.locator('#model-reasoning-effort')).toHaveValue('none');
  // The provider leaves protocol and reasoning as they are.
  await page.locator('#model-reasoning-effort').selectOption('low');
  await page.locator('#model-provider').selectOption('qwen');
  await page.locator('#model-provider').selectOption('custom');
  await expect(page.locator('#model-reasoning-effort')).toHaveValue('low');
  await page.locator('#model-name').fill('C');
  await page.locator('#model-apikey').fill('k');
  await page.locator('#model-identifier').fill('m');
  await page.getByTestId('model-form-save').click();
  await expect(page.getByTestId('model-baseurl-error')).toHaveText('API URL is required');
  await page.locator('#model-baseurl').fill('http://127.0.0.1:9/v1');
  await page.getByTestId('model-form-cancel').click();
  await expect(page.getByTestId('llm-page')).toBeVisible();
  expect(host.callsOf('add_llm_model')).toEqual([]);
});

test('editing the default model keeps it default, and keeps its check until the key changes', async ({ openPage, host }) => {
  const store = serveModels(host, [WORK, SPARE]);
  const page = await openModels(openPage);
  await card(page, 'm-work').getByLabel('Edit').click();
  await expect(page.getByTestId('page-title')).toHaveText('Edit Model');
  await expect(page.locator('#model-name')).toHaveValue('Work');
  await expect(page.locator('#model-baseurl')).toHaveValue('http://127.0.0.1:9/v1');
  await expect(page.locator('#model-reasoning-effort')).toHaveValue('high');
  await expect(page.locator('#model-apikey')).toHaveValue('');
  await expect(page.locator('#model-apikey')).toHaveAttribute('placeholder', 'Saved key ••••ijkl: leave empty to keep it');
  await page.locator('#model-name').fill('Work 2');
  await page.getByTestId('model-form-save').click();
  await expect(toast(page)).toHaveText('Model updated');
  expect(host.callsOf('update_llm_model')[0].args.model).toMatchObject({ id: 'm-work', name: 'Work 2', isDefault: true, validated: true, lastValidated: WORK.lastValidated });
  expect(host.callsOf('update_llm_model')[0].args.model).not.toHaveProperty('apiKey');
  await expect(card(page, 'm-work')).toContainText('Active');
  await expect(card(page, 'm-work')).toContainText('Validated');

  await card(page, 'm-work').getByLabel('Edit').click();
  await page.locator('#model-apikey').fill('sk-new-key');
  await page.getByTestId('model-form-save').click();
  await expect(page.getByTestId('llm-page')).toBeVisible();
  expect(host.callsOf('update_llm_model')[1].args.model).toMatchObject({ id: 'm-work', apiKey: 'sk-new-key', isDefault: true, validated: false, lastValidated: null });
  await expect(card(page, 'm-work')).toContainText('Not Validated');
  expect(store.list.map((m) => m.isDefault)).toEqual([true, false]);
});

test('a failed save keeps the form open with its values', async ({ openPage, host }) => {
  serveModels(host, [SPARE]);
  host.handle('update_llm_model', () => {
    throw new Error('文件系统错误: disk full');
  });
  const page = await openModels(openPage);
  await card(page, 'm-spare').getByLabel('Edit').click();
  await page.locator('#model-max-tokens').fill('-5');
  await page.getByTestId('model-form-save').click();
  await expect(toast(page)).toHaveText('Failed to add: 文件系统错误: disk full');
  await expect(page.getByTestId('add-model-form')).toBeVisible();
  await expect(page.locator('#model-max-tokens')).toHaveValue('-5');
  await expect(page.getByTestId('model-form-save')).toBeEnabled();
  expect(host.callsOf('update_llm_model')[0].args.model).toMatchObject({ maxTokens: -5 });
});

test('duplicating sends a copy that takes the key in the back end, with " (Copy)", as a new model', async ({ openPage, host }) => {
  const store = serveModels(host, [WORK]);
  const page = await openModels(openPage);
  await card(page, 'm-work').getByLabel('Duplicate').click();
  await expect(page.getByTestId('page-title')).toHaveText('Duplicate Model');
  await expect(page.locator('#model-name')).toHaveValue('Work (Copy)');
  await page.getByTestId('model-form-save').click();
  await expect(toast(page)).toHaveText('Model added');
  expect(host.callsOf('add_llm_model')[0].args.model).toMatchObject({ id: '', name: 'Work (Copy)', isDefault: false, validated: false });
  expect(host.callsOf('add_llm_model')[0].args.model).not.toHaveProperty('apiKey');
  expect(host.callsOf('add_llm_model')[0].args.apiKeyFrom).toBe('m-work');
  await expect(card(page, store.list[1].id)).toContainText('Work (Copy)');
  expect(store.list[1]).toMatchObject({ hasApiKey: true, apiKeyLastFour: 'ijkl' });
});

test('keys that cannot be read in this run are announced on the list', async ({ openPage, host }) => {
  serveModels(host, [WORK]);
  host.handle('get_key_status', () => ({ state: 'wrongKey', detail: '加密错误: Decryption failed' }));
  const page = await openModels(openPage);
  await expect(page.getByTestId('key-status-notice')).toHaveText(
    "The saved API keys cannot be read with this installation's key. They are kept unchanged; start with the right key to use them, or enter a key again.",
  );
});

test('a key that cannot be used at all is announced with its reason', async ({ openPage, host }) => {
  serveModels(host, [WORK]);
  host.handle('get_key_status', () => ({ state: 'keyUnusable', detail: '加密错误: the key file is malformed' }));
  const page = await openModels(openPage);
  await expect(page.getByTestId('key-status-notice')).toContainText('no API key can be read or saved in this run: 加密错误: the key file is malformed');
});

test('deleting asks first, removes the card, and a failure keeps it', async ({ openPage, host }) => {
  serveModels(host, [WORK, SPARE]);
  const page = await openModels(openPage);
  await card(page, 'm-spare').getByLabel('Delete').click();
  await expect(page.getByRole('dialog')).toContainText('Delete Model');
  await page.getByTestId('confirm-dialog-cancel').click();
  await expect(page.getByRole('dialog')).toHaveCount(0);
  expect(host.callsOf('delete_llm_model')).toEqual([]);

  await card(page, 'm-spare').getByLabel('Delete').click();
  await page.getByTestId('confirm-dialog-confirm').click();
  await expect(toast(page)).toHaveText('Model deleted');
  await expect(card(page, 'm-spare')).toHaveCount(0);
  expect(host.callsOf('delete_llm_model').map((c) => c.args)).toEqual([{ id: 'm-spare' }]);

  host.handle('delete_llm_model', () => {
    throw new Error('文件系统错误: locked');
  });
  await card(page, 'm-work').getByLabel('Delete').click();
  await page.getByTestId('confirm-dialog-confirm').click();
  await expect(toast(page)).toHaveText('Delete failed: 文件系统错误: locked');
  await expect(page.getByRole('dialog')).toHaveCount(0);
  await expect(card(page, 'm-work')).toBeVisible();

  serveModels(host, [WORK]);
  await card(page, 'm-work').getByLabel('Delete').click();
  await page.getByTestId('confirm-dialog-confirm').click();
  await expect(page.getByTestId('no-models')).toBeVisible();
  await expect(page.getByTestId('add-model-button')).toBeVisible();
});

test('validate waits for its check, and set default moves the badge', async ({ openPage, host }) => {
  serveModels(host, [WORK, SPARE]);
  const page = await openModels(openPage);
  const validate = card(page, 'm-spare').getByLabel('Validate');
  const held = host.hold('validate_llm_model');
  await validate.click();
  await held.called;
  await expect(validate).toBeDisabled();
  await validate.click({ force: true });
  held.resolve({ valid: true, error: null });
  await expect(toast(page)).toHaveText('Validation successful');
  await expect(card(page, 'm-spare')).toContainText('Validated');
  await expect(card(page, 'm-spare')).not.toContainText('Not Validated');
  await expect(validate).toBeEnabled();
  expect(host.callsOf('validate_llm_model').map((c) => c.args)).toEqual([{ id: 'm-spare' }]);

  host.handle('validate_llm_model', () => ({ valid: false, error: null }));
  await card(page, 'm-work').getByLabel('Validate').click();
  await expect(toast(page)).toHaveText('Validation failed: Unknown error');
  host.handle('validate_llm_model', () => {
    throw new Error('模型未找到: m-work');
  });
  await card(page, 'm-work').getByLabel('Validate').click();
  await expect(toast(page)).toHaveText('Validation failed: Model not found: m-work');
  // A failed check leaves the earlier result standing.
  await expect(card(page, 'm-work')).toContainText('Validated');
  await expect(card(page, 'm-work')).not.toContainText('Not Validated');

  await card(page, 'm-spare').getByLabel('Set as Default').click();
  await expect(toast(page)).toHaveText('Set as default model');
  await expect(card(page, 'm-spare')).toContainText('Active');
  await expect(card(page, 'm-work')).not.toContainText('Active');
  await expect(page.getByTestId('active-model-name')).toHaveText('Spare');
  host.handle('set_default_llm_model', () => {
    throw new Error('模型未找到: m-work');
  });
  await card(page, 'm-work').getByLabel('Set as Default').click();
  await expect(toast(page)).toHaveText('Failed to set default: 模型未找到: m-work');
  await expect(card(page, 'm-spare')).toContainText('Active');
});
