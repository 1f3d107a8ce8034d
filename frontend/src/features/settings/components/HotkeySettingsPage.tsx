// The hotkeys page: the global shortcut that toggles the sidebar and the chat's send key. Every
// change is saved at once; the saves go out one after another, so the last choice is the one
// stored.
import { useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../../../components/Toast';
import { SegmentedControl } from '../../../components/SegmentedControl';
import type { HotkeySettings } from '../../../state/types';
import { errorText } from '../errors';
import { LoadState, sectionHeading, fieldLabel } from './common';
import { savesSettled, SerialSaver } from '../saving';
import { useSettingsLoad } from '../hooks/useSettingsLoad';
import { HotkeyRecorder } from './HotkeyRecorder';
import { isGlobalShortcut } from '../hotkeys';
import { getHotkeys, resetHotkeys, updateHotkeys } from '../api';

const SEND_KEYS = [
  { value: 'Enter', label: 'Enter' },
  { value: 'Ctrl+Enter', label: 'Ctrl+Enter' },
] as const;

const loadHotkeys = async () => {
  await savesSettled('hotkeys');
  return getHotkeys();
};

export function HotkeySettingsPage() {
  const { t } = useTranslation();
  const { showToast } = useToast();
  const { data, loading, error, reload, setData } = useSettingsLoad(loadHotkeys);
  const saver = useRef<SerialSaver<HotkeySettings> | null>(null);
  const send = async (config: HotkeySettings) => {
    try {
      await updateHotkeys(config);
      showToast(t('settings:hotkeysSaved'));
    } catch (e) {
      showToast(t('common:saveFailed', { error: errorText(e) }));
      // A newer choice still to be sent decides what is stored; otherwise show the back end's.
      if (!saver.current?.hasWaiting) reload();
    }
  };
  const sendRef = useRef(send);
  sendRef.current = send;
  saver.current ??= new SerialSaver((c) => sendRef.current(c), 'hotkeys');

  if (loading || error !== null || data === null) {
    return (
      <div data-testid={loading ? 'hotkeys-loading' : 'hotkeys-page'}>
        <LoadState loading={loading} error={error} errorKey="common:loadConfigFailed" onRetry={reload} />
      </div>
    );
  }

  const change = (next: HotkeySettings) => {
    setData(() => next);
    void saver.current!.save(next);
  };

  const reset = async () => {
    try {
      const defaults = await resetHotkeys();
      setData(() => defaults);
      showToast(t('settings:hotkeyResetSuccess'));
    } catch (e) {
      showToast(t('settings:resetFailed', { error: errorText(e) }));
    }
  };

  return (
    <div data-testid="hotkeys-page" className="space-y-4 p-4">
      <section>
        <h3 className={sectionHeading}>{t('settings:globalHotkeys')}</h3>
        <span className={fieldLabel}>{t('settings:toggleSidebar')}</span>
        <HotkeyRecorder
          value={data.global?.toggleSidebar ?? ''}
          onChange={(v) => change({ ...data, global: { ...data.global, toggleSidebar: v } })}
          accept={isGlobalShortcut}
          invalidText={t('settings:hotkeyInvalid')}
        />
      </section>
      <hr className="border-line" />
      <section>
        <h3 className={sectionHeading}>{t('settings:appHotkeys')}</h3>
        <span className={fieldLabel}>{t('settings:sendMessage')}</span>
        <SegmentedControl
          value={data.local?.sendMessage ?? 'Enter'}
          onChange={(v) => change({ ...data, local: { ...data.local, sendMessage: v } })}
          options={SEND_KEYS}
        />
      </section>
      <button type="button" data-testid="hotkeys-reset" className="w-full rounded-md border border-control py-2 text-sm text-fg hover:bg-control" onClick={() => void reset()}>
        {t('settings:resetDefault')}
      </button>
    </div>
  );
}
