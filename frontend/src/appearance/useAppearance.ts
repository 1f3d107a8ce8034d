// Applies the stored appearance at page start and lets a "system" theme follow the operating
// system's colour scheme.
import { useEffect } from 'react';
import { invoke } from '../shell';
import { applyAppearance, applyFontFamily, applyFontSize, applyTheme } from './apply';

const DARK_QUERY = '(prefers-color-scheme: dark)';

export function startAppearance(): () => void {
  let running = true;
  invoke('get_appearance_config')
    .then((value) => {
      if (running) void applyAppearance(value);
    })
    .catch((e) => {
      console.warn('[useAppearance] Failed to load config:', e);
      if (!running) return;
      // The language stays as the translation set-up chose it.
      applyTheme('dark');
      applyFontSize(14);
      applyFontFamily('system');
    });

  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') {
    return () => {
      running = false;
    };
  }
  const query = window.matchMedia(DARK_QUERY);
  const onChange = () => {
    invoke('get_appearance_config')
      .then((value) => {
        if (running && value.theme === 'system') applyTheme('system');
      })
      .catch(() => {
        // Keeps the look it has.
      });
  };
  query.addEventListener('change', onChange);
  return () => {
    running = false;
    query.removeEventListener('change', onChange);
  };
}

export function useAppearance(): void {
  useEffect(() => startAppearance(), []);
}
