// The chat mode in the input bar. The mode is kept in the agent settings: the picker reads it
// once, and a choice is stored before the next message is sent with it.
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import type { ChatMode } from '../../../state/types';
import { getAgentSettings, setChatMode } from '../api';
import { CHAT_MODES, isChatMode } from '../modes';
import { useApprovalStore } from '../store';

// Stores `mode` and shows it; false when the back end refused it (the picker keeps the old one).
export async function chooseMode(mode: ChatMode): Promise<boolean> {
  try {
    await setChatMode(mode);
    useApprovalStore.getState().setMode(mode);
    return true;
  } catch (e) {
    console.error('[ModePicker] Failed to set chat mode:', e);
    return false;
  }
}

export function ModePicker() {
  const { t } = useTranslation();
  const mode = useApprovalStore((s) => s.mode);
  const setMode = useApprovalStore((s) => s.setMode);
  useEffect(() => {
    let live = true;
    getAgentSettings().then(
      (s) => live && setMode(isChatMode(s?.chatMode) ? s.chatMode : 'askBeforeEdit'),
      () => live && setMode('askBeforeEdit'),
    );
    return () => {
      live = false;
    };
  }, [setMode]);
  const shown = mode ?? 'askBeforeEdit';
  return (
    <div className="flex items-center gap-2 text-xs text-fg-muted">
      <label htmlFor="chat-mode">{t('approvals:modeLabel')}</label>
      <select
        id="chat-mode"
        data-testid="chat-mode-select"
        value={shown}
        disabled={mode === null}
        title={t(`approvals:modeHints.${shown}`)}
        onChange={(e) => void chooseMode(e.target.value as ChatMode)}
        className="rounded-md border border-control bg-page px-2 py-1 text-xs text-fg"
      >
        {CHAT_MODES.map((m) => (
          <option key={m} value={m}>
            {t(`approvals:modes.${m}`)}
          </option>
        ))}
      </select>
    </div>
  );
}
