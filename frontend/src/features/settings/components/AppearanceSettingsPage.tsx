// The appearance page: theme, interface language, font family and font size. Every change is
// applied at once and saved 300 ms after the last one, and at once when the page is left.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../../../components/Toast';
import { SegmentedControl } from '../../../components/SegmentedControl';
import { applyAppearance, type AppearanceSettings } from '../../../appearance/apply';
import type { SystemFont } from '../../../state/types';
import { errorText } from '../errors';
import { inputClass, LoadState, sectionHeading } from './common';
import { savesSettled } from '../saving';
import { useDebouncedSave } from '../hooks/useDebouncedSave';
import { useSettingsLoad } from '../hooks/useSettingsLoad';
import { FontPicker, fontStack } from './FontPicker';
import { getAppearance, getSystemFonts, updateAppearance } from '../api';

const THEMES = [
  { value: 'dark', label: 'settings:themeDark' },
  { value: 'light', label: 'settings:themeLight' },
  { value: 'system', label: 'settings:themeSystem' },
] as const;

const LANGUAGES = [
  { value: 'system', label: 'settings:followSystem' },
  { value: 'zh-CN', label: '简体中文' },
  { value: 'zh-TW', label: '繁體中文' },
  { value: 'en', label: 'English' },
] as const;

const FONT_SIZES = [12, 14, 16, 18, 20] as const;

interface Loaded {
  config: AppearanceSettings;
  fonts: SystemFont[];
}

const loadAppearance = async (): Promise<Loaded> => {
  await savesSettled('appearance');
  const [config, fonts] = await Promise.all([getAppearance(), getSystemFonts()]);
  return { config, fonts };
};

function isSystemFont(family: string): boolean {
  return !family || family === 'system';
}

export function AppearanceSettingsPage() {
  const { t } = useTranslation();
  const { showToast } = useToast();
  const { data, loading, error, reload, setData } = useSettingsLoad(loadAppearance);
  const [pickerOpen, setPickerOpen] = useState(false);
  const scheduleSave = useDebouncedSave<AppearanceSettings>('appearance', async (config) => {
    try {
      await updateAppearance(config);
      showToast(t('settings:appearanceSaved'));
    } catch (e) {
      showToast(t('common:saveFailed', { error: errorText(e) }));
    }
  });

  if (loading || error !== null || data === null) {
    return (
      <div data-testid={loading ? 'appearance-loading' : 'appearance-page'}>
        <LoadState loading={loading} error={error} errorKey="common:loadConfigFailed" onRetry={reload} />
      </div>
    );
  }
  const { config, fonts } = data;

  const change = (patch: Partial<AppearanceSettings>) => {
    const next = { ...config, ...patch };
    setData((d) => ({ ...d, config: next }));
    void applyAppearance(next);
    scheduleSave(next);
  };

  const family = config.fontFamily;
  const fontLabel = isSystemFont(family) ? t('settings:systemDefault') : (fonts.find((f) => f.name === family)?.displayName ?? family);

  return (
    <div data-testid="appearance-page" className="space-y-5 p-4">
      <section>
        <h3 className={sectionHeading}>{t('settings:theme')}</h3>
        <SegmentedControl value={config.theme ?? 'dark'} onChange={(theme) => change({ theme })} options={THEMES.map((o) => ({ value: o.value, label: t(o.label) }))} />
      </section>
      <section>
        <h3 className={sectionHeading}>{t('settings:language')}</h3>
        <select data-testid="language-select" className={inputClass} value={config.language ?? 'system'} onChange={(e) => change({ language: e.target.value })}>
          {LANGUAGES.map((l) => (
            <option key={l.value} value={l.value}>
              {l.label.startsWith('settings:') ? t(l.label) : l.label}
            </option>
          ))}
        </select>
      </section>
      <section>
        <h3 className={sectionHeading}>{t('settings:font')}</h3>
        <button
          type="button"
          data-testid="font-button"
          className={`${inputClass} text-left`}
          style={isSystemFont(family) ? undefined : { fontFamily: fontStack(family) }}
          onClick={() => setPickerOpen(true)}
        >
          {fontLabel}
        </button>
      </section>
      <section>
        <h3 className={sectionHeading}>{t('settings:fontSize')}</h3>
        <div className="flex gap-2">
          {FONT_SIZES.map((size) => {
            const active = Number(config.fontSize) === size;
            return (
              <button
                key={size}
                type="button"
                data-testid={`font-size-${size}`}
                data-selected={active ? 'true' : 'false'}
                className={`flex-1 rounded-md py-1.5 text-sm text-fg ${active ? 'border-2 border-ok-strong' : 'border border-control'}`}
                onClick={() => change({ fontSize: size })}
              >
                {size}px
              </button>
            );
          })}
        </div>
      </section>
      {pickerOpen && <FontPicker value={family} fonts={fonts} onChange={(fontFamily) => change({ fontFamily })} onClose={() => setPickerOpen(false)} />}
    </div>
  );
}
