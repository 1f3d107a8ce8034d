// The chat area the frame places on the chat page: the loading placeholder until the chat runtime
// is there, the no-model screen when no model is configured, else the chat inside its error
// boundary. It stays in the page's first bundle; the chat itself comes with the chat chunk.
import { Component, useEffect, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { invoke } from '../shell';
import { useNavigationStore } from '../state/navigationStore';
import { useChatModule, useCopilotContext } from './CopilotProvider';

export interface ChatViewLabels {
  title: string;
  initial: string;
  placeholder: string;
  disclaimer: string;
}

export function ChatLoadingPlaceholder() {
  const { t } = useTranslation();
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 text-[#888888]" data-testid="copilot-chat-placeholder">
      <div className="h-8 w-8 animate-spin rounded-full border-2 border-blue-500 border-t-transparent" />
      <p className="text-sm">{t('common:connectingAI')}</p>
      <p className="text-xs text-[#666666]">{t('common:copilotInitializing')}</p>
    </div>
  );
}

export function NoModelScreen() {
  const { t } = useTranslation();
  const navigate = useNavigationStore((s) => s.navigate);
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 px-6" data-testid="no-model-configured">
      <div className="flex h-16 w-16 items-center justify-center rounded-full bg-[#F59E0B]/10">
        <svg width="32" height="32" viewBox="0 0 24 24" fill="none" stroke="#F59E0B" strokeWidth="2" aria-hidden="true">
          <path d="M10.29 3.86 1.82 18a2 2 0 0 0 1.71 3h16.94a2 2 0 0 0 1.71-3L13.71 3.86a2 2 0 0 0-3.42 0z" />
          <line x1="12" y1="9" x2="12" y2="13" />
          <line x1="12" y1="17" x2="12.01" y2="17" />
        </svg>
      </div>
      <h2 className="text-base font-semibold text-[#F8FAFC]">{t('common:noModelConfiguredTitle')}</h2>
      <p className="text-center text-sm text-[#94A3B8]">{t('common:noModelConfiguredDesc')}</p>
      <button
        type="button"
        data-testid="go-configure-model"
        className="flex items-center gap-1 rounded-md bg-[#22C55E] px-4 py-2 text-sm text-white hover:bg-[#16A34A]"
        onClick={() => navigate('llm')}
      >
        {t('common:goConfigureModel')} →
      </button>
    </div>
  );
}

// Sent in the page when the model list may have changed (the settings pages, the wizard).
export const LLM_MODELS_CHANGED = 'llm-models-changed';

// Whether a model is configured; re-asked whenever the sidebar's page changes or the model list
// may have changed (the wizard adds models over the chat page without leaving it).
export function useModelCheck(): { hasModels: boolean; isChecking: boolean } {
  const currentPage = useNavigationStore((s) => s.currentPage);
  const [state, setState] = useState({ hasModels: true, isChecking: true });
  useEffect(() => {
    let live = true;
    const read = () =>
      invoke('get_llm_models').then(
        (models) => live && setState({ hasModels: models.length > 0, isChecking: false }),
        () => live && setState({ hasModels: true, isChecking: false }),
      );
    void read();
    window.addEventListener(LLM_MODELS_CHANGED, read);
    return () => {
      live = false;
      window.removeEventListener(LLM_MODELS_CHANGED, read);
    };
  }, [currentPage]);
  return state;
}

export const MAX_RETRIES = 3;

interface BoundaryState {
  hasError: boolean;
  error: unknown;
  retryCount: number;
}

// Retries the chat after 1, 2 and 3 s; after the third the fallback stays for the page's life.
export class ChatErrorBoundary extends Component<{ fallback: ReactNode; children: ReactNode }, BoundaryState> {
  state: BoundaryState = { hasError: false, error: null, retryCount: 0 };
  private timer: ReturnType<typeof setTimeout> | null = null;

  static getDerivedStateFromError(error: unknown): Partial<BoundaryState> {
    return { hasError: true, error };
  }

  componentDidCatch(error: unknown): void {
    const message = error instanceof Error ? error.message : String(error);
    if (/chat kit|agents/i.test(message)) console.debug('[SafeCopilotChat] Chat runtime not ready yet:', message);
    else console.error('[SafeCopilotChat] Unexpected error:', error);
    const { retryCount } = this.state;
    if (retryCount >= MAX_RETRIES) return;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.setState((s) => ({ hasError: false, error: null, retryCount: s.retryCount + 1 }));
    }, 1000 * (retryCount + 1));
  }

  componentWillUnmount(): void {
    if (this.timer) clearTimeout(this.timer);
  }

  render(): ReactNode {
    return this.state.hasError ? this.props.fallback : this.props.children;
  }
}

export function ChatView({ className, labels }: { className?: string; labels: ChatViewLabels }) {
  const { isAvailable } = useCopilotContext();
  const chat = useChatModule();
  const { hasModels, isChecking } = useModelCheck();
  if (!isAvailable || !chat) return <ChatLoadingPlaceholder />;
  if (!isChecking && !hasModels) return <NoModelScreen />;
  return (
    <ChatErrorBoundary fallback={<ChatLoadingPlaceholder />}>
      <chat.module.ChatKitBridge value={chat.kit}>
        <chat.module.SafeCopilotChat
        className={className}
        labels={{
          modalHeaderTitle: labels.title,
          welcomeMessageText: labels.initial,
          chatInputPlaceholder: labels.placeholder,
          chatDisclaimerText: labels.disclaimer,
          }}
        />
      </chat.module.ChatKitBridge>
    </ChatErrorBoundary>
  );
}
