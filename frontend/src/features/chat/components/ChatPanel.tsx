// The chat view of the kit: the welcome text, the conversation (Markdown answers, thinking blocks,
// tool cards drawn by their renderers), the run notices, and the input with its send button that
// turns into a stop button while a run is under way.
import { useEffect, useRef, type KeyboardEvent } from 'react';
import { useChatKit } from '../state/ChatKit';
import { MessageItem } from './MessageItem';
import { RunNotice } from './RunNotice';

export interface ChatLabels {
  modalHeaderTitle: string;
  welcomeMessageText: string;
  chatInputPlaceholder: string;
  chatDisclaimerText: string;
}

export function ChatPanel({ className, labels, onStop }: { className?: string; labels: ChatLabels; onStop(): void }) {
  const kit = useChatKit();
  // An info answer without the agent: drawing fails until the service offers it.
  if (kit.infoError) throw kit.infoError;
  const { messages, notices, running, input, setInput, send } = kit;
  const endRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    endRef.current?.scrollIntoView?.({ block: 'end' });
  }, [messages, notices]);

  const results = new Map<string, string>();
  for (const m of messages) if (m.role === 'tool') results.set(m.toolCallId, typeof m.content === 'string' ? m.content : '');

  const submit = () => (running ? onStop() : send(input));
  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== 'Enter' || e.shiftKey || e.nativeEvent.isComposing) return;
    e.preventDefault();
    submit();
  };
  const items: React.ReactNode[] = [];
  const noticeAt = (n: number) =>
    notices
      .filter((x) => x.at === n)
      .forEach((x) =>
        items.push(<RunNotice key={x.id} text={x.text} />),
      );
  noticeAt(0);
  messages.forEach((m, i) => {
    items.push(<MessageItem key={m.id} message={m} results={results} streaming={running && i === messages.length - 1} />);
    noticeAt(i + 1);
  });

  return (
    <div className={`flex h-full flex-col ${className ?? ''}`} data-testid="chat-view" aria-label={labels.modalHeaderTitle}>
      <div className="flex-1 overflow-auto p-3" data-testid="chat-messages">
        <div className="rounded-lg border border-[#334155] bg-[#1E293B] p-3 text-sm leading-relaxed text-[#F8FAFC]" data-testid="welcome-message">
          <p className="whitespace-pre-wrap">{labels.welcomeMessageText}</p>
        </div>
        {items}
        <div ref={endRef} />
      </div>
      <div className="border-t border-[#333333] p-3">
        <div className="flex items-end gap-2">
          <textarea
            data-testid="chat-input"
            aria-label={labels.modalHeaderTitle}
            placeholder={labels.chatInputPlaceholder}
            rows={2}
            value={input}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={onKeyDown}
            className="w-full resize-none rounded-md border border-[#475569] bg-[#0F172A] px-3 py-2 text-sm text-[#F8FAFC]"
          />
          <button
            type="button"
            data-testid="chat-send-button"
            data-state={running ? 'stop' : 'send'}
            disabled={!running && input.trim() === ''}
            onClick={submit}
            aria-label={running ? 'Stop' : 'Send'}
            className="shrink-0 rounded-md bg-[#2563EB] px-3 py-2 text-sm text-white disabled:opacity-40"
          >
            {running ? '■' : '➤'}
          </button>
        </div>
        <p className="mt-2 text-center text-xs text-[#888888]" data-testid="disclaimer">
          {labels.chatDisclaimerText}
        </p>
      </div>
    </div>
  );
}
