// A prompt from the editor's quick menu is sent 100 ms after it arrives, straight to the chat: the
// draft in the input is never touched, so it is there after the prompt's run and across any
// number of prompts. Dropped, with the busy notice, while a run or a tool is under way.
import { useEffect, useRef } from 'react';
import { useAppStore } from '../../../state/appStore';
import type { ChatKitValue } from '../state/ChatKit';

export const HANDOVER_DELAY_MS = 100;

export function useQuickMenuHandover(kit: ChatKitValue, showBusy: () => void): void {
  const quickMenuPrompt = useAppStore((s) => s.quickMenuPrompt);
  // The latest kit state for the timers of the hand-over.
  const live = useRef(kit);
  live.current = kit;
  const timers = useRef<Array<ReturnType<typeof setTimeout>>>([]);
  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  useEffect(() => {
    if (quickMenuPrompt === null) return;
    const prompt = quickMenuPrompt;
    useAppStore.getState().clearQuickMenuPrompt();
    if (useAppStore.getState().toolExecuting || live.current.running) {
      showBusy();
      return;
    }
    timers.current.push(setTimeout(() => live.current.send(prompt), HANDOVER_DELAY_MS));
  }, [quickMenuPrompt, showBusy]);
}
