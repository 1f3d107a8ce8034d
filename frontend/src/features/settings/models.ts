// What the model pages compute without drawing anything: provider presets, the key mask, the form
// check and the mapping from the form's state to the model configuration the back end stores.
import type { LLMModelConfig, LLMModelInput } from '../../state/types';

export const PROVIDERS = ['openai', 'anthropic', 'gemini', 'deepseek', 'zhipu', 'minimax', 'qwen', 'kimi', 'ollama', 'lmstudio', 'custom'] as const;

// Model servers on the user's own machine: chat completions at their usual address unless one is
// given, no key needed, and a list of their models to pick from.
export const LOCAL_PROVIDERS: Record<string, string> = {
  ollama: 'http://127.0.0.1:11434/v1',
  lmstudio: 'http://127.0.0.1:1234/v1',
};

export function isLocalProvider(provider: string): boolean {
  return Object.hasOwn(LOCAL_PROVIDERS, provider);
}

export const PROVIDER_LABEL_KEYS: Record<(typeof PROVIDERS)[number], string> = {
  openai: 'settings:providerOpenAI',
  anthropic: 'settings:providerAnthropic',
  gemini: 'settings:providerGemini',
  deepseek: 'settings:providerDeepSeek',
  zhipu: 'settings:providerZhipu',
  minimax: 'settings:providerMiniMax',
  qwen: 'settings:providerQwen',
  kimi: 'settings:providerKimi',
  ollama: 'settings:providerOllama',
  lmstudio: 'settings:providerLMStudio',
  custom: 'settings:providerCustom',
};

// The names a card shows; not translated.
export const providerDisplayNames: Record<string, string> = {
  openai: 'OpenAI',
  anthropic: 'Anthropic',
  gemini: 'Google Gemini',
  deepseek: 'DeepSeek',
  zhipu: '智谱 GLM',
  minimax: 'MiniMax',
  qwen: '通义千问',
  kimi: 'Kimi',
  ollama: 'Ollama',
  lmstudio: 'LM Studio',
  custom: 'Custom',
};

export function providerDisplayName(provider: string): string {
  return Object.hasOwn(providerDisplayNames, provider) ? providerDisplayNames[provider] : provider;
}

// The custom provider's protocols, in the order of its select.
export const API_PROTOCOLS = [
  { value: 'openai', label: 'settings:protocolOpenAICompletions' },
  { value: 'openai-responses', label: 'settings:protocolOpenAIResponses' },
  { value: 'anthropic', label: 'settings:protocolAnthropic' },
  { value: 'gemini', label: 'settings:protocolGemini' },
] as const;

const FIXED_PROTOCOL: Record<string, string> = {
  openai: 'openai-responses',
  anthropic: 'anthropic',
  gemini: 'gemini',
  deepseek: 'openai',
  zhipu: 'openai',
  minimax: 'anthropic',
  qwen: 'openai',
  kimi: 'openai',
  ollama: 'openai',
  lmstudio: 'openai',
};

// The protocol the back end will speak for this provider (the custom one speaks the chosen one).
export function resolveProtocol(provider: string, apiProtocol: string): string {
  if (provider === 'custom') return apiProtocol;
  return FIXED_PROTOCOL[provider] ?? 'openai';
}

export interface Placeholders {
  model: string;
  // null: the base-address field is not shown.
  baseUrl: string | null;
}

const OPENAI_BASE = 'https://api.openai.com/v1';
const FIXED_MODEL_PLACEHOLDER: Record<string, string> = {
  openai: 'gpt-5.4',
  anthropic: 'claude-opus-4-6',
  gemini: 'gemini-3.1-pro-preview',
  deepseek: 'deepseek-chat',
  zhipu: 'GLM-4.7',
  minimax: 'MiniMax-M2.7',
  qwen: 'qwen3-max',
  kimi: 'kimi-k2.5',
};

export function providerPlaceholders(provider: string, apiProtocol: string): Placeholders {
  if (provider === 'custom') {
    switch (apiProtocol) {
      case 'openai-responses':
        return { model: 'gpt-5.4', baseUrl: OPENAI_BASE };
      case 'anthropic':
        return { model: 'claude-opus-4-6', baseUrl: 'https://api.anthropic.com/v1/messages' };
      case 'gemini':
        return { model: 'gemini-3.1-pro-preview', baseUrl: 'https://generativelanguage.googleapis.com/v1beta' };
      default:
        return { model: 'gpt-4o', baseUrl: OPENAI_BASE };
    }
  }
  if (isLocalProvider(provider)) return { model: provider === 'ollama' ? 'llama3.2' : 'qwen2.5-7b-instruct', baseUrl: LOCAL_PROVIDERS[provider] };
  const model = FIXED_MODEL_PLACEHOLDER[provider];
  return model ? { model, baseUrl: null } : { model: 'gpt-5.4', baseUrl: 'https://example.com/v1' };
}

export interface ReasoningOption {
  value: string;
  label: string;
}

const BASE_REASONING: ReasoningOption[] = [
  { value: 'none', label: 'settings:reasoningNone' },
  { value: 'low', label: 'settings:reasoningLow' },
  { value: 'medium', label: 'settings:reasoningMedium' },
  { value: 'high', label: 'settings:reasoningHigh' },
];

// The reasoning choices of an effective protocol; none for Gemini (the field is then hidden).
export function reasoningOptionsFor(protocol: string): ReasoningOption[] {
  if (protocol === 'gemini') return [];
  if (protocol === 'anthropic') return [...BASE_REASONING, { value: 'max', label: 'settings:reasoningMax' }];
  return [...BASE_REASONING, { value: 'xhigh', label: 'settings:reasoningXHigh' }];
}

export interface ModelFormState {
  name: string;
  provider: string;
  apiKey: string;
  model: string;
  baseUrl: string;
  apiProtocol: string;
  reasoningEffort: string;
  temperature: number;
  maxTokens: string;
}

export const DEFAULT_FORM_STATE: ModelFormState = {
  name: '',
  provider: 'openai',
  apiKey: '',
  model: '',
  baseUrl: '',
  apiProtocol: 'openai',
  reasoningEffort: 'none',
  temperature: 0.7,
  maxTokens: '',
};

// The navigation parameters of the form. `isDefault`, `validated` and `lastValidated` travel with
// an edit so that saving it does not drop the model's default mark or its check. The key itself
// never reaches the pages: `hasApiKey` says the model (or, for a copy, `keyFrom`) has one, and the
// form's key field then starts empty and is sent only when the user types a new key.
export interface ModelFormParams {
  _titleKey?: string;
  id: string;
  name: string;
  provider: string;
  apiKey: string;
  hasApiKey?: boolean;
  apiKeyLastFour?: string;
  keyFrom?: string;
  model: string;
  baseUrl: string | null;
  apiProtocol: string | null;
  reasoningEffort: string | null;
  temperature: number;
  maxTokens: string;
  isDefault?: boolean;
  validated?: boolean;
  lastValidated?: string | null;
  toolCalls?: boolean;
}

export function modelFormParams(model: LLMModelConfig, mode: 'edit' | 'duplicate'): ModelFormParams {
  const common = {
    provider: model.provider,
    apiKey: '',
    hasApiKey: model.hasApiKey,
    apiKeyLastFour: model.apiKeyLastFour,
    model: model.model,
    baseUrl: model.baseUrl,
    apiProtocol: model.apiProtocol,
    reasoningEffort: model.reasoningEffort,
    temperature: model.temperature ?? DEFAULT_FORM_STATE.temperature,
    maxTokens: model.maxTokens === null || model.maxTokens === undefined ? '' : String(model.maxTokens),
  };
  if (mode === 'duplicate') {
    return { _titleKey: 'settings:duplicateModelTitle', id: '', name: `${model.name} (Copy)`, keyFrom: model.id, ...common };
  }
  return {
    _titleKey: 'settings:editModelTitle',
    id: model.id,
    name: model.name,
    ...common,
    isDefault: model.isDefault,
    validated: model.validated,
    lastValidated: model.lastValidated,
    ...(model.toolCalls !== undefined ? { toolCalls: model.toolCalls } : {}),
  };
}

function text(v: unknown, fallback: string): string {
  return typeof v === 'string' ? v : fallback;
}

// The form's starting state from its parameters (or the defaults when there are none).
export function formStateFrom(params: Partial<ModelFormParams> | null | undefined): ModelFormState {
  if (!params) return { ...DEFAULT_FORM_STATE };
  const temperature = typeof params.temperature === 'number' ? params.temperature : Number(params.temperature);
  return {
    name: text(params.name, ''),
    provider: text(params.provider, DEFAULT_FORM_STATE.provider),
    apiKey: text(params.apiKey, ''),
    model: text(params.model, ''),
    baseUrl: text(params.baseUrl, ''),
    apiProtocol: text(params.apiProtocol, 'openai'),
    reasoningEffort: text(params.reasoningEffort, 'none'),
    temperature: Number.isFinite(temperature) ? temperature : DEFAULT_FORM_STATE.temperature,
    maxTokens: params.maxTokens === undefined || params.maxTokens === null ? '' : String(params.maxTokens),
  };
}

export type FormField = 'name' | 'apiKey' | 'model' | 'baseUrl' | 'maxTokens';
export type FieldErrors = Partial<Record<FormField, string>>;

// Every problem of the state at once, as i18n keys by field; empty when it may be saved. With
// `storedKey` (the model, or the one copied, has a key) the key field may stay empty.
export function validateModelForm(s: ModelFormState, storedKey = false): FieldErrors {
  const errors: FieldErrors = {};
  if (!s.name.trim()) errors.name = 'settings:modelNameRequired';
  if (!s.apiKey.trim() && !storedKey && !isLocalProvider(s.provider)) errors.apiKey = 'settings:apiKeyRequired';
  if (!s.model.trim()) errors.model = 'settings:modelIdRequired';
  if (s.provider === 'custom' && !s.baseUrl.trim()) errors.baseUrl = 'settings:baseUrlRequired';
  if (resolveProtocol(s.provider, s.apiProtocol) === 'anthropic' && !s.maxTokens.trim()) {
    errors.maxTokens = 'settings:maxTokensRequired';
  }
  return errors;
}

// The base-10 integer of the text's leading digits (after an optional sign), as the number input
// hands it over; null when the field is empty or holds no number.
export function parseMaxTokens(value: string): number | null {
  if (value === '') return null;
  const n = Number.parseInt(value, 10);
  return Number.isNaN(n) ? null : n;
}

function reasoningFor(s: ModelFormState): string | null {
  if (s.provider !== 'custom') return null;
  const protocol = resolveProtocol(s.provider, s.apiProtocol);
  if (protocol === 'gemini') return null;
  if (s.reasoningEffort === 'none') return protocol === 'anthropic' ? null : 'none';
  return s.reasoningEffort;
}

// What decides whether a stored check still holds: the provider, a newly typed key, the model id,
// and for the custom provider and the local servers their address (and the custom protocol).
function connectionOf(provider: string, newKey: string, model: string, baseUrl: string | null, apiProtocol: string | null) {
  const addressed = provider === 'custom' || isLocalProvider(provider);
  return [provider, newKey, model, addressed ? (baseUrl ?? '') : '', resolveProtocol(provider, apiProtocol ?? 'openai')].join('\u0000');
}

// The configuration the form sends, with `apiKey` only when one was typed (otherwise the model
// keeps its key). In edit mode `original` is what the model was: its default mark always stays,
// its check stays unless the connection changed.
export function buildModelConfig(s: ModelFormState, id: string, original?: Partial<ModelFormParams> | null): LLMModelInput {
  const custom = s.provider === 'custom';
  // A local server's address is kept only when the user typed one.
  const local = isLocalProvider(s.provider) && s.baseUrl.trim() !== '';
  const config: LLMModelInput = {
    id,
    name: s.name,
    provider: s.provider,
    model: s.model,
    baseUrl: custom ? s.baseUrl : local ? s.baseUrl.trim() : null,
    apiProtocol: custom ? s.apiProtocol : null,
    temperature: s.temperature,
    maxTokens: parseMaxTokens(s.maxTokens),
    validated: false,
    lastValidated: null,
    isDefault: false,
    reasoningEffort: reasoningFor(s),
  };
  if (s.apiKey !== '') config.apiKey = s.apiKey;
  if (id && original) {
    config.isDefault = original.isDefault === true;
    const same =
      connectionOf(config.provider, s.apiKey, config.model, config.baseUrl, config.apiProtocol) ===
      connectionOf(text(original.provider, ''), '', text(original.model, ''), original.baseUrl ?? null, original.apiProtocol ?? null);
    if (same && original.validated === true) {
      config.validated = true;
      config.lastValidated = original.lastValidated ?? null;
    }
    // What the check found of tool calls holds as long as the connection does.
    if (same && typeof original.toolCalls === 'boolean') config.toolCalls = original.toolCalls;
  }
  return config;
}

// A stored key shows as bullets and, when the back end gave them, its last four characters.
export function maskApiKey(model: Pick<LLMModelConfig, 'hasApiKey' | 'apiKeyLastFour'>): string {
  if (!model.hasApiKey) return '';
  return model.apiKeyLastFour ? `••••••••${model.apiKeyLastFour}` : '••••••••';
}
