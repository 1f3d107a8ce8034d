// The places of the views that other parts of the sidebar fill in: the chat, the model pages, the
// other settings pages and the first-run wizard. Until they arrive each shows a plain stand-in
// with the labels the frame hands it.
import { useTranslation } from 'react-i18next';
import { useAppStore } from '../../state/appStore';

export interface ChatViewLabels {
  title: string;
  initial: string;
  placeholder: string;
  disclaimer: string;
}

export function ChatView({ labels }: { labels: ChatViewLabels }) {
  // The chat itself answers a new-chat request; the stand-in only shows that one is pending.
  const newChatRequested = useAppStore((s) => s.newChatRequested);
  return (
    <div className="flex h-full flex-col" data-testid="chat-view" data-new-chat-requested={newChatRequested ? 'true' : 'false'}>
      <div className="flex-1 overflow-auto p-3">
        <div className="rounded-lg border border-[#334155] bg-[#1E293B] p-3 text-sm leading-relaxed text-[#F8FAFC]" data-testid="welcome-message">
          {labels.initial}
        </div>
      </div>
      <div className="border-t border-[#333333] p-3">
        <textarea
          data-testid="chat-input"
          aria-label={labels.title}
          placeholder={labels.placeholder}
          rows={2}
          className="w-full resize-none rounded-md border border-[#475569] bg-[#0F172A] px-3 py-2 text-sm text-[#F8FAFC]"
        />
        <p className="mt-2 text-center text-xs text-[#888888]" data-testid="disclaimer">
          {labels.disclaimer}
        </p>
      </div>
    </div>
  );
}

export function PendingPage({ page }: { page: string }) {
  const { t } = useTranslation();
  return (
    <div className="p-4 text-sm text-[#94A3B8]" data-testid={`${page}-page`}>
      {t('common:loading')}
    </div>
  );
}

export function FirstRunWizard({ onComplete, onSkip }: { onComplete(): void; onSkip(): void }) {
  const { t } = useTranslation();
  return (
    <div className="fixed inset-0 z-40 flex flex-col items-center justify-center gap-4 bg-[#1e1e1e] text-white" data-testid="first-run-wizard">
      <p className="text-sm">{t('wizard:welcome.subtitle')}</p>
      <div className="flex gap-2">
        <button type="button" data-testid="wizard-skip" className="rounded px-3 py-1.5 text-sm hover:bg-[#333333]" onClick={onSkip}>
          {t('wizard:welcome.skipButton')}
        </button>
        <button type="button" data-testid="wizard-complete" className="rounded bg-blue-600 px-3 py-1.5 text-sm" onClick={onComplete}>
          {t('wizard:welcome.startButton')}
        </button>
      </div>
    </div>
  );
}
