// A prompt from the editor's quick menu is put in the input and sent shortly after; a draft the
// user had typed comes back once the prompt's run is over. Dropped, with the busy notice, while a
// run or a tool is under way.
import { useEffect, useRef } from 'react';
import { useAppStore } from '../../../state/appStore';
import type { ChatKitValue } from '../state/ChatKit';

export const HANDOVER_DELAY_MS = 100;
export const DRAFT_CHECK_MS = 500;
export const DRAFT_LIMIT_MS = 60_000;

export function useQuickMenuHandover(kit: ChatKitValue, showBusy: () => void): void {
  const quickMenuPrompt = useAppStore((s) => s.quickMenuPrompt);
  // The latest kit state for the timers of the hand-over.
  const live = useRef(kit);
  live.current = kit;
  const handoverTimers = useRef<Array<ReturnType<typeof setTimeout> | ReturnType<typeof setInterval>>>([]);
  useEffect(() => () => handoverTimers.current.forEach((h) => clearTimeout(h as ReturnType<typeof setTimeout>)), []);

  useEffect(() => {
    if (quickMenuPrompt === null) return;
    const prompt = quickMenuPrompt;
    useAppStore.getState().clearQuickMenuPrompt();
    if (useAppStore.getState().toolExecuting || live.current.running) {
      showBusy();
      return;
    }
    const draft = live.current.input;
    live.current.setInput(prompt);
    // Counted from the send itself, so a run shorter than one look still gives the draft back.
    let sent = false;
    handoverTimers.current.push(
      setTimeout(() => {
        live.current.send(prompt);
        sent = true;
      }, HANDOVER_DELAY_MS),
    );
    if (draft === '') return;
    // The draft comes back once the prompt's run is over, unless that takes over a minute.
    const check = setInterval(() => {
      if (sent && !live.current.running) {
        clearInterval(check);
        clearTimeout(limit);
        live.current.setInput(draft);
      }
    }, DRAFT_CHECK_MS);
    const limit = setTimeout(() => clearInterval(check), DRAFT_LIMIT_MS);
    handoverTimers.current.push(check, limit);
  }, [quickMenuPrompt, showBusy]);
}
