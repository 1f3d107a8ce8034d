// The chat view of the kit: the welcome text, the conversation (Markdown answers, thinking blocks,
// tool cards drawn by their renderers), the run notices, a button back to the latest output when
// the reader has scrolled away from it, and the input.
import { memo, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import type { Message } from '@ag-ui/client';
import { useFollowOutput } from '../hooks/useFollowOutput';
import { useChatKit, type RunNotice } from '../state/ChatKit';
import { ChatInput } from './ChatInput';
import { MessageItem } from './MessageItem';
import { ModelPicker } from './ModelPicker';
import { RunNoticeView } from './RunNoticeView';
import { ContextMeter, ConversationUsage } from './UsageLine';
import { CarryOutPlan, usePlanAnswer } from '../../approvals/components/CarryOutPlan';
import { ModePicker } from '../../approvals/components/ModePicker';

export interface ChatLabels {
  modalHeaderTitle: string;
  welcomeMessageText: string;
  chatInputPlaceholder: string;
  chatDisclaimerText: string;
}

const Conversation = memo(function Conversation({ messages, notices, running }: { messages: Message[]; notices: RunNotice[]; running: boolean }) {
  const results = new Map<string, string>();
  for (const m of messages) if (m.role === 'tool') results.set(m.toolCallId, typeof m.content === 'string' ? m.content : '');
  const items: React.ReactNode[] = [];
  const noticeAt = (n: number) => notices.filter((x) => x.at === n).forEach((x) => items.push(<RunNoticeView key={x.id} notice={x} />));
  noticeAt(0);
  messages.forEach((m, i) => {
    items.push(<MessageItem key={m.id} message={m} results={results} streaming={running && i === messages.length - 1} />);
    noticeAt(i + 1);
  });
  return <>{items}</>;
});

export function ChatPanel({ className, labels, onStop }: { className?: string; labels: ChatLabels; onStop(): void }) {
  const { t } = useTranslation();
  const kit = useChatKit();
  // An info answer without the agent: drawing fails until the service offers it.
  if (kit.infoError) throw kit.infoError;
  const { messages, notices, running, send } = kit;
  const view = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const { following, jump } = useFollowOutput(view, content);
  const planAnswer = usePlanAnswer(running, messages);
  const onSend = (text: string) => {
    const taken = send(text);
    if (taken) jump();
    return taken;
  };

  return (
    <div className={`flex h-full flex-col ${className ?? ''}`} data-testid="chat-view" aria-label={labels.modalHeaderTitle}>
      <div className="relative min-h-0 flex-1">
        <div ref={view} className="h-full overflow-auto p-3" data-testid="chat-messages">
          <div ref={content}>
            <div className="rounded-lg border border-line bg-card p-3 text-sm leading-relaxed text-fg" data-testid="welcome-message">
              <p className="whitespace-pre-wrap">{labels.welcomeMessageText}</p>
            </div>
            <Conversation messages={messages} notices={notices} running={running} />
            {planAnswer && <CarryOutPlan onSend={onSend} />}
          </div>
        </div>
        {!following && (
          <button
            type="button"
            data-testid="chat-jump-latest"
            onClick={jump}
            className="absolute bottom-3 left-1/2 -translate-x-1/2 rounded-full border border-control bg-card px-3 py-1 text-xs text-fg shadow-lg hover:bg-chip-hover"
          >
            ↓ {t('common:jumpToLatest')}
          </button>
        )}
      </div>
      <div className="border-t border-frame-line p-3">
        <ConversationUsage />
        <ContextMeter />
        <div className="mb-2 flex flex-wrap items-center justify-between gap-2 text-xs text-fg-muted">
          <ModePicker />
          <ModelPicker />
        </div>
        <ChatInput label={labels.modalHeaderTitle} placeholder={labels.chatInputPlaceholder} running={running} onSend={onSend} onStop={onStop} />
        <p className="mt-2 text-center text-xs text-frame-muted" data-testid="disclaimer">
          {labels.chatDisclaimerText}
        </p>
      </div>
    </div>
  );
}
