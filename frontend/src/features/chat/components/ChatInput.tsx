// The message input with its send button, which turns into a stop button while a run is under
// way. The draft is in its own store (state/draft.ts) and the send key comes from the hotkey
// settings; Enter while an answer streams keeps the draft and never stops the run.
import { useEffect, useRef, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { onChatInputFocusRequest } from '../boot/focus';
import { useSendKey } from '../hooks/useSendKey';
import { useDraftStore } from '../state/draft';
import { keyAction } from '../tools/keys';

interface Props {
  label: string;
  placeholder: string;
  running: boolean;
  // Whether the text was taken (nothing is sent while a run is under way).
  onSend(text: string): boolean;
  onStop(): void;
}

export function ChatInput({ label, placeholder, running, onSend, onStop }: Props) {
  const { t } = useTranslation();
  const draft = useDraftStore((s) => s.draft);
  const setDraft = useDraftStore((s) => s.setDraft);
  const sendKey = useSendKey();
  const ref = useRef<HTMLTextAreaElement>(null);

  useEffect(
    () =>
      onChatInputFocusRequest(() => {
        const input = ref.current;
        if (!input || input.offsetParent === null) return false;
        input.focus();
        return document.activeElement === input;
      }),
    [],
  );

  // The text area holds the truth: a key handled right after a programmatic fill still sees it.
  const send = () => {
    const text = ref.current?.value ?? draft;
    if (text.trim() !== '' && onSend(text)) setDraft('');
    ref.current?.focus();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    const n = e.nativeEvent;
    const action = keyAction(
      { key: e.key, shiftKey: e.shiftKey, ctrlKey: e.ctrlKey, metaKey: e.metaKey, altKey: e.altKey, composing: n.isComposing || n.keyCode === 229 },
      sendKey,
      running,
    );
    if (action === 'default') return;
    e.preventDefault();
    if (action === 'send') send();
    else if (action === 'stop') onStop();
    // Through the editing command, so that undo and the input event see it.
    else if (action === 'newline') document.execCommand('insertText', false, '\n');
  };

  return (
    <div className="flex items-end gap-2">
      <textarea
        ref={ref}
        data-testid="chat-input"
        data-send-key={sendKey}
        aria-label={label}
        placeholder={placeholder}
        rows={2}
        value={draft}
        onChange={(e) => setDraft(e.target.value)}
        onKeyDown={onKeyDown}
        className="w-full resize-none rounded-md border border-control bg-page px-3 py-2 text-sm text-fg"
      />
      <button
        type="button"
        data-testid="chat-send-button"
        data-state={running ? 'stop' : 'send'}
        disabled={!running && draft.trim() === ''}
        onClick={running ? onStop : send}
        aria-label={running ? t('common:stop') : t('common:send')}
        title={running ? t('common:stop') : t('common:send')}
        className="shrink-0 rounded-md bg-chat-bubble px-3 py-2 text-sm text-fg-bright disabled:opacity-40"
      >
        {running ? '■' : '➤'}
      </button>
    </div>
  );
}
