// Applying the appearance settings to the document root: theme, root font size, font family and
// the interface language. The style sheet reads what these set (data-theme, class "dark", the
// inline font size and family); page code runs on the script thread only.
import { changeLanguage } from '../i18n';

export interface AppearanceSettings {
  theme: string;
  language: string;
  fontFamily: string;
  fontSize: number | string;
}

// "system" follows the operating system's colour scheme; any other value is used as it is.
export function applyTheme(theme: string, root: HTMLElement = document.documentElement): void {
  const resolved =
    theme === 'system'
      ? typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches
        ? 'dark'
        : 'light'
      : theme;
  root.setAttribute('data-theme', resolved);
  root.classList.toggle('dark', resolved === 'dark');
}

// Sets the root font size in px; every rem size of the page scales with it.
export function applyFontSize(size: number | string, root: HTMLElement = document.documentElement): void {
  root.style.fontSize = `${size}px`;
}

// "system" or nothing removes the inline family; a name is quoted and falls back to sans-serif.
export function applyFontFamily(family: string, root: HTMLElement = document.documentElement): void {
  if (!family || family === 'system') root.style.removeProperty('font-family');
  else root.style.fontFamily = `"${family}", sans-serif`;
}

// The browser's language mapped onto the three page languages: zh-CN, zh-TW and en stay; any
// other Chinese code is zh-CN; everything else is en.
export function resolveSystemLanguage(nav: Pick<Navigator, 'language' | 'languages'> = navigator): string {
  const lang = nav.language || nav.languages?.[0] || 'en';
  if (lang === 'zh-CN' || lang === 'zh-TW' || lang === 'en') return lang;
  return lang.split('-')[0] === 'zh' ? 'zh-CN' : 'en';
}

export function applyLanguage(language: string): Promise<unknown> {
  return changeLanguage(language === 'system' ? resolveSystemLanguage() : language);
}

export function applyAppearance(value: AppearanceSettings): Promise<unknown> {
  applyTheme(value.theme);
  applyFontSize(value.fontSize);
  applyFontFamily(value.fontFamily);
  return applyLanguage(value.language);
}
