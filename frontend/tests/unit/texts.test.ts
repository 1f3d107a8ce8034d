// The three languages must offer the same keys, in the same order, with the same placeholders.
import { describe, expect, it } from 'vitest';
import { createPageI18n, LANGUAGES, NAMESPACES, resources } from '../../src/i18n';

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
  common: 44,
  sidebar: 7,
  contextMenu: 4,
  settings: 141,
  wizard: 38,
  toolRender: 35,
  skills: 8,
  ue: 8,
  floatingball: 8,
  updater: 14,
};

describe('page texts', () => {
  it('have the ten namespaces with their sizes, 307 keys in all', () => {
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
    const known = new Set(['error', 'count', 'version', 'query', 'modules', 'id', 'model', 'url', 'name', 'lastFour', 'detail']);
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
});
