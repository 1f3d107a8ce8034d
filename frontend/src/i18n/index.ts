// The translation set-up of a page.
//
// Each page runs its own translation instance with all three languages compiled in: nothing is
// loaded at run time, so a change of language shows on the next frame. The start-up language comes
// from the browser language detector's default order (query `lng`, cookie, local storage, session
// storage, the browser's languages, the document's `lang`); every change is remembered in local
// storage, which the three pages share, so a page started later opens in the language applied last.
// Texts are taken from the language itself, then its base language, then English.
import i18next, { type i18n as I18n, type InitOptions } from 'i18next';
import LanguageDetector from 'i18next-browser-languagedetector';
import { initReactI18next } from 'react-i18next';
import { NAMESPACES, resources } from './resources';

export { LANGUAGES, NAMESPACES, resources } from './resources';
export type { Language, Namespace, Texts } from './resources';

export const I18N_OPTIONS: InitOptions = {
  resources,
  fallbackLng: 'en',
  ns: [...NAMESPACES],
  defaultNS: 'common',
  // Texts are rendered as plain text, so inserted values are not HTML-escaped.
  interpolation: { escapeValue: false },
  returnNull: false,
};

// Creates and initialises a translation instance. `detect` false leaves the detector out (tests
// that choose the language themselves).
export function createPageI18n(options: { detect?: boolean; lng?: string } = {}): I18n {
  const instance = i18next.createInstance();
  if (options.detect !== false) instance.use(LanguageDetector);
  instance.use(initReactI18next);
  void instance.init({ ...I18N_OPTIONS, ...(options.lng ? { lng: options.lng } : {}), initAsync: false });
  return instance;
}

// The page's instance, set up when this module is first imported.
export const i18n: I18n = typeof window !== 'undefined' ? createPageI18n() : createPageI18n({ detect: false, lng: 'en' });

// Switches the page to `language`; every text on the page is shown again at once.
export function changeLanguage(language: string): Promise<unknown> {
  return i18n.changeLanguage(language);
}
