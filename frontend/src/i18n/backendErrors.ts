// The back end words its fixed failure texts in one language whatever the interface language (it
// does not know it): the model-check failures in Simplified Chinese, the runs' own errors mostly in
// English. The page recognises those texts and shows them in the interface language; for the
// Simplified Chinese ones the zh-CN resources hold the very same words. A text it does not know
// (a provider's own message, say) is shown as it came.
import type { TFunction } from 'i18next';

type Rule = [RegExp, string, (m: RegExpExecArray) => Record<string, string>];

const detail = (m: RegExpExecArray) => ({ error: m[1] });

// Longer prefixes first: "流式请求失败: " ends in "请求失败: ".
const RULES: Rule[] = [
  [/^API Key 无效或已过期$/, 'settings:errApiKeyInvalid', () => ({})],
  [/^API 验证失败: HTTP ([\s\S]*)$/, 'settings:errApiCheckFailed', detail],
  [/^网络请求失败: ([\s\S]*)$/, 'settings:errNetwork', detail],
  [/^流式请求失败: ([\s\S]*)$/, 'settings:errStream', detail],
  [/^请求失败: ([\s\S]*)$/, 'settings:errRequest', detail],
  [/^客户端初始化失败: ([\s\S]*)$/, 'settings:errClientInit', detail],
  [/^缺少 (.+) 的 API Key$/, 'settings:errMissingApiKey', (m) => ({ name: m[1] })],
  [/^自定义 Provider 需要提供 Base URL$/, 'settings:errBaseUrlRequired', () => ({})],
  [/^未知的 Provider: ([\s\S]*)$/, 'settings:errUnknownProvider', (m) => ({ name: m[1] })],
  [/^模型未找到: ([\s\S]*)$/, 'settings:errModelNotFound', (m) => ({ id: m[1] })],
  [/^上下文窗口必须是正整数$/, 'settings:contextWindowInvalid', () => ({})],
];

export function localizeBackendError(text: string, t: TFunction): string {
  for (const [pattern, key, values] of RULES) {
    const m = pattern.exec(text);
    if (m) return t(key, values(m));
  }
  return text;
}

const EMPTY_ANSWER = 'AI 模型未返回任何内容。';

// The error of a run (its RUN_ERROR message or the request's failure), for the chat's notice.
export function localizeRunError(text: string, t: TFunction): string {
  let m = /^LLM request failed: ([\s\S]*)$/.exec(text);
  if (m) return t('common:runErrLlmRequest', { error: localizeBackendError(m[1], t) });
  m = /^Failed to initialize LLM: ([\s\S]*)$/.exec(text);
  if (m) return t('common:runErrLlmInit', { error: localizeBackendError(m[1], t) });
  m = /^Agentic loop exceeded maximum iterations \((\d+)\)$/.exec(text);
  if (m) return t('common:runErrMaxIterations', { count: Number(m[1]) });
  if (text.startsWith(EMPTY_ANSWER)) return t('common:runErrEmpty');
  if (text === 'Unknown error') return t('settings:unknownError');
  return localizeBackendError(text, t);
}
