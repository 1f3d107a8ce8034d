// A button that records the next key combination pressed while it is armed.
import { useState, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { formatHotkey } from '../hotkeys';

export interface HotkeyRecorderProps {
  value: string;
  onChange(value: string): void;
  disabled?: boolean;
  placeholder?: string;
  // Whether a recorded text may be handed on; a refused one keeps recording and shows
  // `invalidText` instead.
  accept?(value: string): boolean;
  invalidText?: string;
}

export function HotkeyRecorder({ value, onChange, disabled = false, placeholder, accept, invalidText }: HotkeyRecorderProps) {
  const { t } = useTranslation();
  const [recording, setRecording] = useState(false);
  const [refused, setRefused] = useState(false);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (!recording) return;
    e.preventDefault();
    e.stopPropagation();
    if (e.key === 'Escape') {
      setRecording(false);
      setRefused(false);
      return;
    }
    const text = formatHotkey(e);
    if (text === null) return;
    if (accept && !accept(text)) {
      setRefused(true);
      return;
    }
    setRecording(false);
    setRefused(false);
    onChange(text);
  };

  const shown = recording ? t('common:hotkeyRecording') : value || null;
  return (
    <div>
      <div
        role="button"
        tabIndex={disabled ? -1 : 0}
        data-testid="hotkey-input"
        data-recording={recording ? 'true' : 'false'}
        aria-disabled={disabled}
        className={`rounded-md bg-page px-3 py-2 text-sm ${recording ? 'border-2 border-ok-strong' : 'border border-control'} ${
          disabled ? 'cursor-not-allowed opacity-50' : 'cursor-pointer'
        }`}
        onClick={() => {
          if (!disabled) setRecording(true);
        }}
        onKeyDown={onKeyDown}
      >
        {shown !== null ? <span className="text-fg">{shown}</span> : <span className="text-fg-muted">{placeholder ?? t('common:hotkeyPlaceholder')}</span>}
      </div>
      {refused && invalidText && (
        <p role="alert" data-testid="hotkey-invalid" className="mt-1 text-xs text-danger-strong">
          {invalidText}
        </p>
      )}
    </div>
  );
}
