// The editor's quick menu: "show-sidebar" shows the window and focuses the input, and
// "quick-menu-prompt" hands its prompt to the chat through the store.
import { useEffect } from 'react';
import { listen } from '../../../shell';
import { showSidebar } from '../api';
import { trackAction } from '../../../telemetry/telemetry';
import { useAppStore } from '../../../state/appStore';

export const CHAT_INPUT_SELECTOR = '[data-testid="chat-input"]';

function focusChatInput(attempt: number): ReturnType<typeof setTimeout> {
  return setTimeout(() => {
    const input = document.querySelector<HTMLTextAreaElement>(CHAT_INPUT_SELECTOR);
    if (input) input.focus();
    else if (attempt < 3) timers.push(focusChatInput(attempt + 1));
  }, attempt === 1 ? 300 : 200);
}
const timers: ReturnType<typeof setTimeout>[] = [];

export function useQuickMenuEvents(): void {
  useEffect(() => {
    let running = true;
    const offs: Array<() => void> = [];
    const keep = (off: () => void) => (running ? offs.push(off) : off());
    listen('show-sidebar', () => {
      if (!running) return;
      showSidebar().then(
        () => running && timers.push(focusChatInput(1)),
        (e) => console.error('[useQuickMenuEvents] Failed to show sidebar:', e),
      );
    }).then(keep, (e) => console.error('[useQuickMenuEvents] Failed to listen show-sidebar:', e));
    listen<string>('quick-menu-prompt', (payload) => {
      if (!running) return;
      try {
        const parsed = JSON.parse(payload) as { prompt?: unknown; category?: unknown };
        const prompt = typeof parsed.prompt === 'string' ? parsed.prompt : '';
        if (prompt.trim() === '') {
          console.warn('[useQuickMenuEvents] Empty prompt, ignoring');
          return;
        }
        trackAction('quick_menu', 'use', typeof parsed.category === 'string' ? parsed.category : undefined);
        useAppStore.getState().setQuickMenuPrompt(prompt);
      } catch (e) {
        console.error('[useQuickMenuEvents] Failed to process prompt:', e);
      }
    }).then(keep, (e) => console.error('[useQuickMenuEvents] Failed to listen quick-menu-prompt:', e));
    return () => {
      running = false;
      offs.forEach((off) => off());
      timers.splice(0).forEach(clearTimeout);
    };
  }, []);
}

