// The text in the chat's input. It lives in a store of its own, read only by the input, so that
// a key press redraws the input alone and every key lands at any typing speed, whatever the
// conversation holds. Kept across a new chat and while an answer streams.
import { create } from 'zustand';

interface DraftState {
  draft: string;
  setDraft(text: string): void;
}

export const useDraftStore = create<DraftState>((set) => ({
  draft: '',
  setDraft: (draft) => set({ draft }),
}));
