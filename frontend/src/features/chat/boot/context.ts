// What the sidebar's own bundle shares with the chat chunk: whether the chat may run (and on which
// port), and, once the chunk and its runtime are there, the chunk and the runtime's value. The
// chunk's shape is declared here, so the bundle names it without importing it.
import { createContext, useContext, type ComponentType, type ReactNode } from 'react';
import type { ChatKitValue } from '../state/ChatKit';

export type { ChatKitValue };
import type { ChatLabels } from '../components/ChatPanel';

export interface CopilotContextValue {
  isAvailable: boolean;
  port: number | null;
  error: string | null;
  isLoading: boolean;
}

export interface ChatModule {
  ChatRuntime: ComponentType<{ port: number; onValue(kit: ChatKitValue): void }>;
  ChatKitBridge: ComponentType<{ value: ChatKitValue; children?: ReactNode }>;
  SafeCopilotChat: ComponentType<{ className?: string; labels: ChatLabels }>;
}

export interface LoadedChat {
  module: ChatModule;
  kit: ChatKitValue;
}

export const OUTSIDE: CopilotContextValue = { isAvailable: false, port: null, error: null, isLoading: true };
export const CopilotContext = createContext<CopilotContextValue>(OUTSIDE);
export const ChatModuleContext = createContext<LoadedChat | null>(null);

export function useCopilotContext(): CopilotContextValue {
  return useContext(CopilotContext);
}

// The loaded chat chunk with its runtime, or null before both are there.
export function useChatModule(): LoadedChat | null {
  return useContext(ChatModuleContext);
}
