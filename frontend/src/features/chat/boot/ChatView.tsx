// The chat area the frame places on the chat page: the loading placeholder until the chat runtime
// is there, the no-model screen when no model is configured, else the chat inside its error
// boundary. It stays in the page's first bundle; the chat itself comes with the chat chunk.
import { ChatErrorBoundary } from './ChatErrorBoundary';
import { ChatLoadingPlaceholder, NoModelScreen } from './ChatFallbacks';
import { useChatModule, useCopilotContext } from './context';
import { useModelCheck } from './useModelCheck';

export interface ChatViewLabels {
  title: string;
  initial: string;
  placeholder: string;
  disclaimer: string;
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
