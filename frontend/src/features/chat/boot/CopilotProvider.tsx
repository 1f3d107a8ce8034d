// Decides whether the chat may run (enabled, port known, no error), offers that to the page, and
// once it may, loads the chat chunk on demand and places the page inside its runtime.
import { useEffect, useState, type ReactNode } from 'react';
import { ChatModuleContext, CopilotContext, OUTSIDE, type ChatModule, type ChatKitValue, type CopilotContextValue } from './context';
import { useCopilotServerPort } from './useCopilotServerPort';

export const DISABLED_ERROR = 'Disabled via no_copilot param';
export const ENABLE_COPILOT = 'enable-copilot';

declare global {
  interface Window {
    __COPILOT_PROVIDER_STATE__?: unknown;
    __COPILOT_ACTIONS_STATE__?: unknown;
    __COPILOT_READABLE_VALUE__?: unknown;
  }
}

let chatModuleLoad: Promise<ChatModule> | null = null;

export function CopilotProvider({ children }: { children: ReactNode }) {
  const [enabled, setEnabled] = useState(() => !new URLSearchParams(location.search).has('no_copilot'));
  useEffect(() => {
    const enable = () => {
      console.log('[CopilotProvider] Copilot enabled by the enable-copilot event');
      setEnabled(true);
    };
    window.addEventListener(ENABLE_COPILOT, enable);
    return () => window.removeEventListener(ENABLE_COPILOT, enable);
  }, []);
  const discovery = useCopilotServerPort();
  const value: CopilotContextValue = {
    isAvailable: enabled && discovery.port !== null && discovery.error === null,
    port: enabled ? discovery.port : null,
    error: enabled ? discovery.error : DISABLED_ERROR,
    isLoading: enabled && discovery.port === null && discovery.error === null,
  };
  useEffect(() => {
    window.__COPILOT_PROVIDER_STATE__ = { port: discovery.port, isReady: discovery.isReady, error: value.error, isAvailable: value.isAvailable, isLoading: value.isLoading, timestamp: Date.now() };
    if (value.error) console.log('[CopilotProvider] Failed to get Copilot server port:', value.error);
  }, [discovery.port, discovery.isReady, value.isAvailable, value.isLoading, value.error]);

  const [chat, setChat] = useState<ChatModule | null>(null);
  useEffect(() => {
    if (!value.isAvailable || chat) return;
    let live = true;
    chatModuleLoad ??= import('../chunk');
    chatModuleLoad.then(
      (m) => live && setChat(m),
      (e) => console.error('[CopilotProvider] Failed to load the chat:', e),
    );
    return () => {
      live = false;
    };
  }, [value.isAvailable, chat]);

  const [kit, setKit] = useState<ChatKitValue | null>(null);
  const loaded = value.isAvailable && chat && kit ? { module: chat, kit } : null;
  const shown = loaded ? value : value.isAvailable ? { ...OUTSIDE, port: value.port } : value;
  return (
    <CopilotContext.Provider value={shown}>
      <ChatModuleContext.Provider value={loaded}>
        {value.isAvailable && chat && <chat.ChatRuntime port={value.port!} onValue={setKit} />}
        {children}
      </ChatModuleContext.Provider>
    </CopilotContext.Provider>
  );
}
