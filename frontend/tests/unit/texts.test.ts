// The three languages must offer the same keys, in the same order, with the same placeholders.
import { describe, expect, it } from 'vitest';
import { createPageI18n, LANGUAGES, NAMESPACES, resources } from '../../src/i18n';
import { localizeBackendError, localizeRunError } from '../../src/i18n/backendErrors';

type Tree = { [k: string]: string | Tree };

function flatten(tree: Tree, prefix = ''): Array<[string, string]> {
  return Object.entries(tree).flatMap(([k, v]) =>
    typeof v === 'string' ? [[prefix + k, v] as [string, string]] : flatten(v, `${prefix}${k}.`),
  );
}

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{\{\s*([^}]+?)\s*\}\}/g)].map((m) => m[1]).sort();
}

const SIZES: Record<string, number> = {
  common: 63,
  sidebar: 7,
  contextMenu: 4,
  settings: 162,
  wizard: 46,
  toolRender: 35,
  skills: 8,
  ue: 8,
  floatingball: 8,
  updater: 14,
  approvals: 38,
  history: 18,
  mcp: 29,
};

describe('page texts', () => {
  it('have the thirteen namespaces with their sizes, 440 keys in all', () => {
    for (const lng of LANGUAGES) {
      expect(Object.keys(resources[lng])).toEqual([...NAMESPACES]);
      const sizes = Object.fromEntries(
        NAMESPACES.map((ns) => [ns, flatten(resources[lng][ns] as Tree).length]),
      );
      expect(sizes, lng).toEqual(SIZES);
    }
  });

  it('have the same keys in the same order and the same placeholders in every language', () => {
    const en = NAMESPACES.flatMap((ns) => flatten(resources.en[ns] as Tree, `${ns}:`));
    for (const lng of ['zh-CN', 'zh-TW'] as const) {
      const other = NAMESPACES.flatMap((ns) => flatten(resources[lng][ns] as Tree, `${ns}:`));
      expect(other.map(([k]) => k), lng).toEqual(en.map(([k]) => k));
      const mismatched = en
        .map(([k, v], i) => [k, placeholders(v), placeholders(other[i][1])] as const)
        .filter(([, a, b]) => a.join() !== b.join());
      expect(mismatched, lng).toEqual([]);
      const empty = other.filter(([, v]) => v.trim() === '').map(([k]) => k);
      expect(empty, lng).toEqual([]);
    }
  });

  it('use only the known placeholder names', () => {
    const known = new Set(['error', 'count', 'version', 'query', 'modules', 'id', 'model', 'url', 'name', 'lastFour', 'detail', 'tool', 'client', 'reason', 'path', 'title', 'input', 'output', 'cached', 'usage', 'port', 'used', 'window', 'percent']);
    for (const lng of LANGUAGES) {
      const names = NAMESPACES.flatMap((ns) => flatten(resources[lng][ns] as Tree)).flatMap(([, v]) => placeholders(v));
      expect(names.filter((n) => !known.has(n)), lng).toEqual([]);
    }
  });

  it('keep the leading blank and comma of the two count suffixes', () => {
    const t = createPageI18n({ detect: false, lng: 'en' }).t;
    expect(t('sidebar:nodesCount', { count: 3 })).toBe(' (3 nodes)');
    expect(t('toolRender:linesCount', { count: 12 })).toBe(', 12 lines');
  });

  it('look up by namespace and fall back to the base language, then English, then the key', () => {
    const cases: Array<[string, string, string]> = [
      ['zh-CN', 'ue:ueNotConnected', 'UE 未连接'],
      ['zh-TW', 'ue:ueNotConnected', 'UE 未連線'],
      ['en', 'ue:ueNotConnected', 'UE Not Connected'],
      ['zh-HK', 'ue:ueNotConnected', 'UE Not Connected'],
      ['zh', 'updater:failed', 'Update failed'],
      ['fr', 'common:retry', 'Retry'],
      ['en', 'common:noSuchKey', 'noSuchKey'],
    ];
    for (const [lng, key, text] of cases) {
      const t = createPageI18n({ detect: false, lng }).t;
      expect(t(key), `${lng} ${key}`).toBe(text);
    }
  });

  it('insert values without HTML escaping, and take the default namespace common', () => {
    const t = createPageI18n({ detect: false, lng: 'zh-CN' }).t;
    expect(t('settings:deleteFailed', { error: '<b>&"' })).toBe('删除失败: <b>&"');
    expect(t('cancel')).toBe('取消');
    expect(t('wizard:quickTour.subtitle.click')).toBe('点击悬浮球');
    expect(t('wizard:analytics.title')).toBe('使用数据收集');
    // The consent step's texts are in every language.
    expect(createPageI18n({ detect: false, lng: 'en' }).t('wizard:analytics.enabled')).toBe('Usage data collection is on');
    expect(createPageI18n({ detect: false, lng: 'zh-TW' }).t('wizard:analytics.disabled')).toBe('已關閉資料收集');
  });

  it('hold the six-line factory-reset confirmation with its empty fifth line', () => {
    for (const lng of LANGUAGES) {
      const lines = (resources[lng].settings.factoryResetConfirmContent as string).split('\n');
      expect(lines.length, lng).toBe(6);
      expect(lines[4], lng).toBe('');
    }
    expect(resources['zh-TW'].settings.factoryResetConfirmContent.split('\n')[2]).toBe('• 「不再提示」設定');
  });

  it("show the back end's model-check failures in the interface language, Simplified Chinese unchanged", () => {
    const cases: Array<[string, string, string]> = [
      ['API Key 无效或已过期', 'The API key is invalid or has expired', 'API Key 無效或已過期'],
      ['API 验证失败: HTTP 500 Internal Server Error', 'API check failed: HTTP 500 Internal Server Error', 'API 驗證失敗: HTTP 500 Internal Server Error'],
      ['网络请求失败: connection refused', 'Network request failed: connection refused', '網路請求失敗: connection refused'],
      ['流式请求失败: reset', 'Streaming request failed: reset', '串流請求失敗: reset'],
      ['请求失败: timeout', 'Request failed: timeout', '請求失敗: timeout'],
      ['客户端初始化失败: bad url', 'Client set-up failed: bad url', '用戶端初始化失敗: bad url'],
      ['缺少 openai 的 API Key', 'The API key of openai is missing', '缺少 openai 的 API Key'],
      ['自定义 Provider 需要提供 Base URL', 'A custom provider needs a base URL', '自訂 Provider 需要提供 Base URL'],
      ['未知的 Provider: acme', 'Unknown provider: acme', '未知的 Provider: acme'],
      ['模型未找到: m-1', 'Model not found: m-1', '找不到模型: m-1'],
      ['上下文窗口必须是正整数', 'Context window must be a positive whole number', '上下文視窗必須是正整數'],
      ['Unknown provider: gemini', 'Unknown provider: gemini', 'Unknown provider: gemini'],
      ['401 Unauthorized: Incorrect API key', '401 Unauthorized: Incorrect API key', '401 Unauthorized: Incorrect API key'],
    ];
    const en = createPageI18n({ detect: false, lng: 'en' }).t;
    const tw = createPageI18n({ detect: false, lng: 'zh-TW' }).t;
    const cn = createPageI18n({ detect: false, lng: 'zh-CN' }).t;
    for (const [text, english, traditional] of cases) {
      expect(localizeBackendError(text, en), text).toBe(english);
      expect(localizeBackendError(text, tw), text).toBe(traditional);
      expect(localizeBackendError(text, cn), text).toBe(text);
    }
  });

  it('word the runs\' own errors in the interface language, keeping the provider\'s message', () => {
    const empty = ['AI 模型未返回任何内容。可能的原因：', '• 模型服务未正确响应', '• API 地址或密钥配置有误', '• 模型不支持当前请求格式', '请检查模型配置后重试。'].join('\n');
    expect(resources['zh-CN'].common.runErrEmpty).toBe(empty);
    const cases: Array<[string, string, string, string]> = [
      ['LLM request failed: 401 Unauthorized: Incorrect API key', 'Model request failed: 401 Unauthorized: Incorrect API key', '模型請求失敗: 401 Unauthorized: Incorrect API key', '模型请求失败: 401 Unauthorized: Incorrect API key'],
      ['Failed to initialize LLM: 缺少 openai 的 API Key', 'Model set-up failed: The API key of openai is missing', '模型初始化失敗: 缺少 openai 的 API Key', '模型初始化失败: 缺少 openai 的 API Key'],
      ['Agentic loop exceeded maximum iterations (25)', 'The agent stopped after its limit of 25 tool rounds', '智能體已達到 25 輪工具呼叫的上限', '智能体已达到 25 轮工具调用的上限'],
      [empty, resources.en.common.runErrEmpty, resources['zh-TW'].common.runErrEmpty, empty],
      ['HTTP 500: boom', 'HTTP 500: boom', 'HTTP 500: boom', 'HTTP 500: boom'],
      ['Unknown error', 'Unknown error', '未知錯誤', '未知错误'],
    ];
    const en = createPageI18n({ detect: false, lng: 'en' }).t;
    const tw = createPageI18n({ detect: false, lng: 'zh-TW' }).t;
    const cn = createPageI18n({ detect: false, lng: 'zh-CN' }).t;
    for (const [text, english, traditional, simplified] of cases) {
      expect([localizeRunError(text, en), localizeRunError(text, tw), localizeRunError(text, cn)], text).toEqual([english, traditional, simplified]);
    }
  });
});
