// The sidebar's shared state: the editor connection and context, the bridge listener's state, the
// chat's tool flag, its new-chat and open-conversation requests and its thread, and the docking of
// the window. One store per page load; nothing is persisted. Writers are the back-end hooks
// (src/hooks/), the frame and the history page; views subscribe by field.
import { create } from 'zustand';
import type { DockSide, EditorContext, StoredChatMessage } from './types';

// A stored conversation the chat is asked to show and continue.
export interface OpenConversationRequest {
  id: string;
  messages: StoredChatMessage[];
}

export interface AppState {
  ipcServerStarted: boolean;
  ipcServerError: string | null;
  ueConnected: boolean;
  ueVersion: string | null;
  projectName: string | null;
  ueContext: EditorContext | null;
  toolExecuting: boolean;
  currentToolInfo: object | null;
  newChatRequested: boolean;
  openConversationRequest: OpenConversationRequest | null;
  // The thread the chat shows (the id of its conversation in the history).
  currentThreadId: string | null;
  quickMenuPrompt: string | null;
  isDocked: boolean;
  // CSS pixels.
  dockWidth: number;
  dockSide: DockSide;
  canDock: boolean;
  isAlwaysOnTop: boolean;

  setUEConnected(connected: boolean, info?: { version?: string | null; projectName?: string | null } | null): void;
  // Not connected: also forgets the version, the project and the editor context.
  clearUEConnection(): void;
  setUEContext(context: EditorContext | null): void;
  setIPCServerStatus(started: boolean, error?: string | null): void;
  // The info is kept only while a tool runs.
  setToolExecuting(flag: boolean, info?: object | null): void;
  requestNewChat(): void;
  clearNewChatRequest(): void;
  requestOpenConversation(request: OpenConversationRequest): void;
  clearOpenConversationRequest(): void;
  setCurrentThreadId(id: string): void;
  setQuickMenuPrompt(text: string): void;
  clearQuickMenuPrompt(): void;
  // Replaces each field given with a non-null value; the others keep theirs.
  setDockState(partial: { isDocked?: boolean | null; dockWidth?: number | null; dockSide?: DockSide | null }): void;
  setCanDock(flag: boolean): void;
  setAlwaysOnTop(flag: boolean): void;
}

export const INITIAL_APP_STATE = {
  ipcServerStarted: false,
  ipcServerError: null,
  ueConnected: false,
  ueVersion: null,
  projectName: null,
  ueContext: null,
  toolExecuting: false,
  currentToolInfo: null,
  newChatRequested: false,
  openConversationRequest: null,
  currentThreadId: null,
  quickMenuPrompt: null,
  isDocked: false,
  dockWidth: 320,
  dockSide: 'right',
  canDock: true,
  isAlwaysOnTop: false,
} satisfies Partial<AppState>;

export const useAppStore = create<AppState>()((set) => ({
  ...INITIAL_APP_STATE,
  setUEConnected: (connected, info) =>
    set({ ueConnected: connected, ueVersion: info?.version ?? null, projectName: info?.projectName ?? null }),
  clearUEConnection: () => set({ ueConnected: false, ueVersion: null, projectName: null, ueContext: null }),
  setUEContext: (context) => set({ ueContext: context }),
  setIPCServerStatus: (started, error) => set({ ipcServerStarted: started, ipcServerError: error ?? null }),
  setToolExecuting: (flag, info) => set({ toolExecuting: flag, currentToolInfo: flag ? (info ?? null) : null }),
  requestNewChat: () => set({ newChatRequested: true }),
  clearNewChatRequest: () => set({ newChatRequested: false }),
  requestOpenConversation: (request) => set({ openConversationRequest: request }),
  clearOpenConversationRequest: () => set({ openConversationRequest: null }),
  setCurrentThreadId: (id) => set({ currentThreadId: id }),
  setQuickMenuPrompt: (text) => set({ quickMenuPrompt: text }),
  clearQuickMenuPrompt: () => set({ quickMenuPrompt: null }),
  setDockState: (partial) =>
    set((s) => ({
      isDocked: partial.isDocked ?? s.isDocked,
      dockWidth: partial.dockWidth ?? s.dockWidth,
      dockSide: partial.dockSide ?? s.dockSide,
    })),
  setCanDock: (flag) => set({ canDock: flag }),
  setAlwaysOnTop: (flag) => set({ isAlwaysOnTop: flag }),
}));

// Puts the store back to its initial values (test use: each page load starts from them).
export function resetAppStore(): void {
  useAppStore.setState(INITIAL_APP_STATE);
}
