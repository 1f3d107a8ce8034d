// Root attributes set from the appearance settings, and the system-language mapping.
import { describe, expect, it } from 'vitest';
import { applyFontFamily, applyFontSize, applyTheme, resolveSystemLanguage } from '../../src/appearance/apply';

describe('appearance', () => {
  it('sets data-theme and the dark class together', () => {
    const root = document.createElement('html');
    applyTheme('light', root);
    expect([root.getAttribute('data-theme'), root.classList.contains('dark')]).toEqual(['light', false]);
    applyTheme('dark', root);
    expect([root.getAttribute('data-theme'), root.classList.contains('dark')]).toEqual(['dark', true]);
  });

  it('sets the root font size in px and quotes a chosen family', () => {
    const root = document.createElement('html');
    applyFontSize(20, root);
    applyFontFamily('Noto Sans CJK SC', root);
    expect(root.style.fontSize).toBe('20px');
    expect(root.style.fontFamily).toBe('"Noto Sans CJK SC", sans-serif');
    applyFontFamily('system', root);
    expect(root.style.fontFamily).toBe('');
  });

  it('maps browser languages onto the three page languages', () => {
    const cases: Array<[string, string[], string]> = [
      ['zh-HK', [], 'zh-CN'],
      ['en-GB', [], 'en'],
      ['fr', [], 'en'],
      ['zh-TW', [], 'zh-TW'],
      ['zh', [], 'zh-CN'],
      ['', ['zh-TW'], 'zh-TW'],
      ['', [], 'en'],
    ];
    for (const [language, languages, want] of cases) {
      expect(resolveSystemLanguage({ language, languages }), `${language} ${languages}`).toBe(want);
    }
  });
});
