// The chat runtime's invisible part: the context entry, the tool registrations, the tool-execution
// tracker and the quick-menu listeners.
import { useEffect } from 'react';
import { useAgentContextEntry, useChatTools, useToolExecutionTracker } from '../hooks/useChatActions';
import { useQuickMenuEvents } from '../hooks/useQuickMenuEvents';
import { useChatKit } from '../state/ChatKit';

export function CopilotActions() {
  const kit = useChatKit();
  useAgentContextEntry();
  useToolExecutionTracker();
  useChatTools();
  useQuickMenuEvents();
  window.__COPILOT_ACTIONS_STATE__ = { rendered: true, timestamp: Date.now(), toolsCount: kit.toolNames.length, toolNames: kit.toolNames };
  useEffect(() => console.log('[CopilotActions] Registered the chat actions and the quick-menu events'), []);
  return null;
}
