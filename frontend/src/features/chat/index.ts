// The chat as the sidebar's own bundle sees it; the rest of the feature is the chat chunk, loaded
// by `CopilotProvider` once the copilot service's port is known.
export { CopilotProvider } from './boot/CopilotProvider';
export { useCopilotContext } from './boot/context';
export { ChatView } from './boot/ChatView';
export { requestChatInputFocus } from './boot/focus';
export { useNewChatShortcut } from './boot/useNewChatShortcut';
