// The model the conversation picked in the input bar: null for the default model. It belongs to
// the conversation (a new chat starts with the default again) and never changes the default.
import { create } from 'zustand';

interface ModelPickState {
  modelId: string | null;
  pick(modelId: string | null): void;
}

export const useModelPickStore = create<ModelPickState>((set) => ({
  modelId: null,
  pick: (modelId) => set({ modelId }),
}));
