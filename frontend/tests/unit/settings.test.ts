// The settings pages' pure parts as tables: the key mask, the shortcut text, the form check, the
// save mapping (with the default mark and the check kept on edits), and the one-after-another
// writer of a page's saves.
import { describe, expect, it } from 'vitest';
import {
  buildModelConfig,
  DEFAULT_FORM_STATE,
  formStateFrom,
  maskApiKey,
  modelFormParams,
  providerDisplayName,
  providerPlaceholders,
  reasoningOptionsFor,
  resolveProtocol,
  validateModelForm,
  type ModelFormState,
} from '../../src/features/settings/models';
import { formatHotkey, isGlobalShortcut } from '../../src/features/settings/hotkeys';
import { savesSettled, SerialSaver } from '../../src/features/settings/saving';
import { parseIterations } from '../../src/features/settings/components/AgentSettingsPage';
import { matchFonts } from '../../src/features/settings/components/FontPicker';
import type { LLMModelConfig, LLMModelInput } from '../../src/state/types';

describe('maskApiKey', () => {
  it.each([
    [{ hasApiKey: false, apiKeyLastFour: '' }, ''],
    [{ hasApiKey: true, apiKeyLastFour: '' }, '••••••••'],
    [{ hasApiKey: true, apiKeyLastFour: 'mnop' }, '••••••••mnop'],
  ])('%j shows as %j', (model, shown) => expect(maskApiKey(model)).toBe(shown));
});

describe('formatHotkey', () => {
  const press = (key: string, mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> = {}) => ({
    key,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  });
  it.each([
    [press('Control', { ctrlKey: true }), null],
    [press('Shift', { shiftKey: true }), null],
    [press('Alt', { altKey: true }), null],
    [press('Meta', { metaKey: true }), null],
    [press('CapsLock'), null],
    [press('Tab'), null],
    [press('S', { ctrlKey: true, shiftKey: true }), 'Ctrl+Shift+S'],
    [press('s', { ctrlKey: true }), 'Ctrl+S'],
    [press('F5', { altKey: true, ctrlKey: true }), 'Ctrl+Alt+F5'],
    [press('!', { shiftKey: true }), 'Shift+!'],
    [press('k', { metaKey: true }), 'K'],
    [press('Enter'), 'Enter'],
    [press('ArrowUp', { altKey: true }), 'Alt+ArrowUp'],
  ])('%j gives %j', (e, text) => expect(formatHotkey(e)).toBe(text));

  it.each([
    ['Ctrl+Shift+S', true],
    ['Alt+F5', true],
    ['Ctrl+Alt+Delete', true],
    ['S', false],
    ['Enter', false],
    ['Shift+S', false],
    ['F5', false],
  ])('the global shortcut %j is accepted: %j', (text, ok) => expect(isGlobalShortcut(text)).toBe(ok));
});

const filled: ModelFormState = { ...DEFAULT_FORM_STATE, name: 'Work', apiKey: 'sk-1', model: 'm-1' };

describe('validateModelForm', () => {
  // provider, protocol, changed fields, expected error keys by field
  const cases: Array<[string, string, Partial<ModelFormState>, Record<string, string>]> = [
    ['openai', 'openai', {}, {}],
    ['openai', 'openai', { name: '', apiKey: ' ', model: '' }, { name: 'settings:modelNameRequired', apiKey: 'settings:apiKeyRequired', model: 'settings:modelIdRequired' }],
    ['openai', 'anthropic', {}, {}],
    ['anthropic', 'openai', {}, { maxTokens: 'settings:maxTokensRequired' }],
    ['anthropic', 'openai', { maxTokens: '4096' }, {}],
    ['minimax', 'openai', {}, { maxTokens: 'settings:maxTokensRequired' }],
    ['minimax', 'openai', { maxTokens: '  ' }, { maxTokens: 'settings:maxTokensRequired' }],
    ['deepseek', 'anthropic', {}, {}],
    ['gemini', 'openai', {}, {}],
    ['custom', 'openai', {}, { baseUrl: 'settings:baseUrlRequired' }],
    ['custom', 'openai', { baseUrl: 'http://127.0.0.1:9/v1' }, {}],
    ['custom', 'anthropic', { baseUrl: 'http://h/v1/messages' }, { maxTokens: 'settings:maxTokensRequired' }],
    ['custom', 'anthropic', {}, { baseUrl: 'settings:baseUrlRequired', maxTokens: 'settings:maxTokensRequired' }],
    ['custom', 'gemini', { baseUrl: 'http://h/v1beta' }, {}],
    ['custom', 'openai-responses', { baseUrl: ' ' }, { baseUrl: 'settings:baseUrlRequired' }],
    ['qwen', 'openai', { name: '  Work  ' }, {}],
    ['openai', 'openai', { contextWindow: '128000' }, {}],
    ['openai', 'openai', { contextWindow: ' ' }, {}],
    ['openai', 'openai', { contextWindow: '0' }, { contextWindow: 'settings:contextWindowInvalid' }],
    ['openai', 'openai', { contextWindow: '-5' }, { contextWindow: 'settings:contextWindowInvalid' }],
    ['openai', 'openai', { contextWindow: '1.5' }, { contextWindow: 'settings:contextWindowInvalid' }],
    ['openai', 'openai', { contextWindow: '1e5' }, { contextWindow: 'settings:contextWindowInvalid' }],
    ['openai', 'openai', { contextWindow: '4294967296' }, { contextWindow: 'settings:contextWindowInvalid' }],
  ];
  it.each(cases)('%s with protocol %s and %j', (provider, apiProtocol, patch, expected) => {
    expect(validateModelForm({ ...filled, provider, apiProtocol, ...patch })).toEqual(expected);
  });
});

describe('local model servers', () => {
  it('need no key, show their usual address and speak chat completions', () => {
    const local = { ...DEFAULT_FORM_STATE, name: 'L', model: 'llama3.2', provider: 'ollama' };
    expect(validateModelForm(local)).toEqual({});
    expect(validateModelForm({ ...local, provider: 'custom', baseUrl: 'http://h' })).toEqual({ apiKey: 'settings:apiKeyRequired' });
    expect(providerPlaceholders('ollama', 'openai').baseUrl).toBe('http://127.0.0.1:11434/v1');
    expect(providerPlaceholders('lmstudio', 'openai').baseUrl).toBe('http://127.0.0.1:1234/v1');
    expect(resolveProtocol('lmstudio', 'anthropic')).toBe('openai');
    expect(providerDisplayName('lmstudio')).toBe('LM Studio');
  });
});

describe('provider presets', () => {
  it.each([
    ['openai', 'openai', 'openai-responses', 'gpt-5.4', null],
    ['anthropic', 'gemini', 'anthropic', 'claude-opus-4-6', null],
    ['minimax', 'openai', 'anthropic', 'MiniMax-M2.7', null],
    ['kimi', 'anthropic', 'openai', 'kimi-k2.5', null],
    ['custom', 'openai', 'openai', 'gpt-4o', '/v1'],
    ['custom', 'openai-responses', 'openai-responses', 'gpt-5.4', '/v1'],
    ['custom', 'anthropic', 'anthropic', 'claude-opus-4-6', '/v1/messages'],
    ['custom', 'gemini', 'gemini', 'gemini-3.1-pro-preview', '/v1beta'],
    ['someone-else', 'gemini', 'openai', 'gpt-5.4', '/v1'],
  ])('%s with %s speaks %s, model placeholder %s, address path %s', (provider, protocol, effective, model, path) => {
    expect(resolveProtocol(provider, protocol)).toBe(effective);
    const p = providerPlaceholders(provider, protocol);
    expect(p.model).toBe(model);
    if (path === null) expect(p.baseUrl).toBeNull();
    else expect(new URL(p.baseUrl!).pathname).toBe(path);
  });

  it('offers reasoning levels by protocol and names providers by their fixed names', () => {
    expect(reasoningOptionsFor('anthropic').map((o) => o.value)).toEqual(['none', 'low', 'medium', 'high', 'max']);
    expect(reasoningOptionsFor('openai').map((o) => o.value)).toEqual(['none', 'low', 'medium', 'high', 'xhigh']);
    expect(reasoningOptionsFor('openai-responses').map((o) => o.value)).toEqual(['none', 'low', 'medium', 'high', 'xhigh']);
    expect(reasoningOptionsFor('gemini')).toEqual([]);
    expect(['zhipu', 'qwen', 'custom', 'acme', 'constructor'].map(providerDisplayName)).toEqual(['智谱 GLM', '通义千问', 'Custom', 'acme', 'constructor']);
  });
});

const stored: LLMModelConfig = {
  id: 'm1',
  name: 'Work',
  provider: 'custom',
  model: 'gpt-4o',
  hasApiKey: true,
  apiKeyLastFour: '-key',
  baseUrl: 'http://127.0.0.1:9/v1',
  apiProtocol: 'openai',
  temperature: 0.3,
  maxTokens: 2048,
  validated: true,
  lastValidated: '2026-12-16T10:00:00Z',
  isDefault: true,
  reasoningEffort: 'high',
};

describe('save mapping', () => {
  // state patch -> expected fields of the sent model (an add: id empty, never default or validated)
  const cases: Array<[string, Partial<ModelFormState>, Partial<LLMModelInput>]> = [
    ['non-custom drops address, protocol and reasoning', { provider: 'deepseek', baseUrl: 'http://x', apiProtocol: 'anthropic', reasoningEffort: 'high' }, { baseUrl: null, apiProtocol: null, reasoningEffort: null, maxTokens: null }],
    ['custom openai with none sends "none"', { provider: 'custom', baseUrl: 'http://h/v1', apiProtocol: 'openai', reasoningEffort: 'none' }, { baseUrl: 'http://h/v1', apiProtocol: 'openai', reasoningEffort: 'none' }],
    ['custom responses with none sends "none"', { provider: 'custom', baseUrl: 'http://h/v1', apiProtocol: 'openai-responses', reasoningEffort: 'none' }, { reasoningEffort: 'none' }],
    ['custom anthropic with none sends null', { provider: 'custom', baseUrl: 'b', apiProtocol: 'anthropic', reasoningEffort: 'none', maxTokens: '100' }, { reasoningEffort: null, maxTokens: 100 }],
    ['custom anthropic keeps max', { provider: 'custom', baseUrl: 'b', apiProtocol: 'anthropic', reasoningEffort: 'max' }, { reasoningEffort: 'max' }],
    ['custom gemini sends null', { provider: 'custom', baseUrl: 'b', apiProtocol: 'gemini', reasoningEffort: 'high' }, { reasoningEffort: null }],
    ['max tokens from the leading digits', { maxTokens: '1e5' }, { maxTokens: 1 }],
    ['a negative max tokens goes as typed', { maxTokens: '-5' }, { maxTokens: -5 }],
    ['texts go untrimmed', { name: '  Work  ', temperature: 1.3 }, { name: '  Work  ', temperature: 1.3 }],
    ['a local server keeps a typed address, trimmed', { provider: 'ollama', baseUrl: ' http://127.0.0.1:9/v1 ', apiProtocol: 'anthropic', reasoningEffort: 'high' }, { baseUrl: 'http://127.0.0.1:9/v1', apiProtocol: null, reasoningEffort: null }],
    ['a local server without an address takes its usual one', { provider: 'lmstudio', baseUrl: '  ' }, { baseUrl: null }],
  ];
  it.each(cases)('%s', (_what, patch, expected) => {
    const sent = buildModelConfig({ ...filled, ...patch }, '');
    expect(sent).toMatchObject({ id: '', validated: false, lastValidated: null, isDefault: false, ...expected });
    expect(Object.keys(sent)).toEqual(['id', 'name', 'provider', 'model', 'baseUrl', 'apiProtocol', 'temperature', 'maxTokens', 'validated', 'lastValidated', 'isDefault', 'reasoningEffort', 'apiKey']);
  });

  it('sends a context window only when one is given, before the key, and keeps it on an edit', () => {
    const sent = buildModelConfig({ ...filled, contextWindow: ' 32000 ' }, '');
    expect(Object.keys(sent).slice(-2)).toEqual(['contextWindow', 'apiKey']);
    expect(sent.contextWindow).toBe(32000);
    const params = modelFormParams({ ...stored, contextWindow: 32000 }, 'edit');
    expect(formStateFrom(params).contextWindow).toBe('32000');
    expect(buildModelConfig(formStateFrom(params), params.id, params).contextWindow).toBe(32000);
  });

  // The key never comes back to the form: an edit starts with an empty key field, sends no key
  // unless one is typed, and may be saved with the field empty while the model has a key.
  it('sends a key only when one is typed', () => {
    const params = modelFormParams(stored, 'edit');
    const start = formStateFrom(params);
    expect(start.apiKey).toBe('');
    expect(params).toMatchObject({ hasApiKey: true, apiKeyLastFour: '-key' });
    expect(JSON.stringify(params)).not.toContain('sk-');
    expect(buildModelConfig(start, params.id, params)).not.toHaveProperty('apiKey');
    expect(buildModelConfig(start, params.id, params)).not.toHaveProperty('contextWindow');
    expect(buildModelConfig({ ...start, apiKey: 'sk-typed' }, params.id, params).apiKey).toBe('sk-typed');
    expect(validateModelForm(start, true).apiKey).toBeUndefined();
    expect(validateModelForm(start, false).apiKey).toBe('settings:apiKeyRequired');
  });

  // An edit of the stored default model: what the change does to its marks.
  const edits: Array<[string, Partial<ModelFormState>, boolean]> = [
    ['name only', { name: 'Renamed' }, true],
    ['temperature and max tokens', { temperature: 1.1, maxTokens: '99' }, true],
    ['reasoning', { reasoningEffort: 'low' }, true],
    ['the key', { apiKey: 'sk-other' }, false],
    ['the model id', { model: 'gpt-5.4' }, false],
    ['the base address', { baseUrl: 'http://127.0.0.1:10/v1' }, false],
    ['the protocol', { apiProtocol: 'openai-responses' }, false],
    ['the provider', { provider: 'openai' }, false],
  ];
  it.each(edits)('an edit of %s keeps the default mark; the check kept: %j', (_what, patch, keepsCheck) => {
    const params = modelFormParams(stored, 'edit');
    const sent = buildModelConfig({ ...formStateFrom(params), ...patch }, params.id, params);
    expect(sent.id).toBe('m1');
    expect(sent.isDefault).toBe(true);
    expect(sent.validated).toBe(keepsCheck);
    expect(sent.lastValidated).toBe(keepsCheck ? stored.lastValidated : null);
  });

  it('keeps an unchecked, non-default model as it was, and a duplicate starts over', () => {
    const plain = { ...stored, isDefault: false, validated: false, lastValidated: null };
    const params = modelFormParams(plain, 'edit');
    expect(buildModelConfig(formStateFrom(params), params.id, params)).toMatchObject({ isDefault: false, validated: false });

    const copy = modelFormParams(stored, 'duplicate');
    expect(copy).toMatchObject({ id: '', name: 'Work (Copy)', apiKey: '', hasApiKey: true, keyFrom: 'm1', maxTokens: '2048', _titleKey: 'settings:duplicateModelTitle' });
    expect(modelFormParams({ ...stored, name: copy.name }, 'duplicate').name).toBe('Work (Copy) (Copy)');
    expect(buildModelConfig(formStateFrom(copy), copy.id, copy)).toMatchObject({ id: '', isDefault: false, validated: false, lastValidated: null });
  });

  it('starts from the defaults, or from parameters with nulls read as the form defaults', () => {
    expect(formStateFrom(null)).toEqual({ ...DEFAULT_FORM_STATE });
    expect(formStateFrom(modelFormParams({ ...stored, baseUrl: null, apiProtocol: null, reasoningEffort: null, maxTokens: null }, 'edit'))).toMatchObject({
      baseUrl: '',
      apiProtocol: 'openai',
      reasoningEffort: 'none',
      maxTokens: '',
    });
  });
});

describe('page helpers', () => {
  it.each([
    ['0', 1],
    ['5000', 1000],
    ['2.5', 2],
    ['', null],
    ['abc', null],
    ['42', 42],
  ])('the iteration field %j stores %j', (typed, n) => expect(parseIterations(typed)).toBe(n));

  it('matches fonts by lower-cased, untrimmed search text', () => {
    const fonts = [
      { name: 'DejaVu Sans Mono', displayName: 'DejaVu Sans Mono' },
      { name: 'Monoid', displayName: 'Monoid' },
      { name: 'Noto Sans CJK SC', displayName: '思源黑体' },
    ];
    expect(matchFonts(fonts, '   ')).toEqual(fonts);
    expect(matchFonts(fonts, ' mono').map((f) => f.name)).toEqual(['DejaVu Sans Mono']);
    expect(matchFonts(fonts, 'MONO').map((f) => f.name)).toEqual(['DejaVu Sans Mono', 'Monoid']);
    expect(matchFonts(fonts, '黑体').map((f) => f.name)).toEqual(['Noto Sans CJK SC']);
    expect(matchFonts(fonts, 'zzz')).toEqual([]);
  });
});

describe('SerialSaver', () => {
  it('sends one save at a time, the newest last, skipping values overtaken while waiting', async () => {
    const log: string[] = [];
    const releases: Array<() => void> = [];
    const saver = new SerialSaver<string>(
      (v) =>
        new Promise<void>((resolve, reject) => {
          log.push(`start ${v}`);
          releases.push(() => (v === 'bad' ? reject(new Error('x')) : resolve()));
        }),
    );
    const first = saver.save('a');
    void saver.save('b');
    void saver.save('c');
    expect(log).toEqual(['start a']);
    expect(saver.hasWaiting).toBe(true);
    releases.shift()!();
    await Promise.resolve();
    await Promise.resolve();
    expect(log).toEqual(['start a', 'start c']);
    void saver.save('bad');
    releases.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(log).toEqual(['start a', 'start c', 'start bad']);
    void saver.save('d');
    releases.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(log).toEqual(['start a', 'start c', 'start bad', 'start d']);
    releases.shift()!();
    await first;
    expect(saver.hasWaiting).toBe(false);
  });

  it('holds back the next load of its page until its saves are done', async () => {
    let release!: () => void;
    const saver = new SerialSaver<number>(() => new Promise<void>((r) => (release = r)), 'unit-page');
    void saver.save(1);
    let settled = false;
    void savesSettled('unit-page').then(() => (settled = true));
    await new Promise((r) => setTimeout(r, 0));
    expect(settled).toBe(false);
    release();
    await new Promise((r) => setTimeout(r, 0));
    expect(settled).toBe(true);
    await expect(savesSettled('never-saved')).resolves.toBeUndefined();
  });
});
