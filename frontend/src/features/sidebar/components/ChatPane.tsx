// Where the frame hosts the chat: kept mounted while other pages show, so that a running answer
// and the typed text survive a visit to the settings. The welcome text is in the language the
// copilot answers in.
import { useTranslation } from 'react-i18next';
import { ChatView } from '../../chat';

export function ChatPane({ visible, responseLanguage }: { visible: boolean; responseLanguage: string }) {
  const { t, i18n } = useTranslation();
  const welcomeLanguage = responseLanguage === 'system' ? i18n.language : responseLanguage;
  const welcome = i18n.getFixedT(welcomeLanguage)('common:aiAssistantInitialMessage');
  return (
    <div className="h-full w-full" data-testid="chat-container" style={{ display: visible ? 'block' : 'none' }}>
      <ChatView
        labels={{
          title: t('common:aiAssistantTitle'),
          initial: welcome,
          placeholder: t('common:chatInputPlaceholder'),
          disclaimer: t('common:chatDisclaimerText'),
        }}
      />
    </div>
  );
}
