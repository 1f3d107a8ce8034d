// The page texts of the three languages, compiled into the page script.
import en from './locales/en';
import zhCN from './locales/zh-CN';
import zhTW from './locales/zh-TW';

export const LANGUAGES = ['zh-CN', 'zh-TW', 'en'] as const;
export type Language = (typeof LANGUAGES)[number];

export const NAMESPACES = [
  'common',
  'sidebar',
  'contextMenu',
  'settings',
  'wizard',
  'toolRender',
  'skills',
  'ue',
  'floatingball',
  'updater',
  'approvals',
  'history',
  'mcp',
] as const;
export type Namespace = (typeof NAMESPACES)[number];

export type Texts = typeof en;

export const resources: Record<Language, Texts> = {
  'zh-CN': zhCN,
  'zh-TW': zhTW,
  en,
};
