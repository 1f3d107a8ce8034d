// The configured models as the chat sees them, read again whenever settings change them, and the
// model the conversation speaks to: the picked one, or the default.
import { useEffect, useState } from 'react';
import type { LLMModelConfig } from '../../../state/types';
import { LLM_MODELS_CHANGED } from '../../settings/events';
import { readModels } from '../api';
import { useModelPickStore } from './modelPick';

export function useModels(): LLMModelConfig[] {
  const [models, setModels] = useState<LLMModelConfig[]>([]);
  useEffect(() => {
    let live = true;
    const read = () => void readModels().then((m) => live && setModels(m));
    read();
    window.addEventListener(LLM_MODELS_CHANGED, read);
    return () => {
      live = false;
      window.removeEventListener(LLM_MODELS_CHANGED, read);
    };
  }, []);
  return models;
}

// A picked model since removed falls back to the default, as the service does.
export function conversationModel(models: LLMModelConfig[], picked: string | null): LLMModelConfig | null {
  if (models.length === 0) return null;
  return models.find((m) => m.id === picked) ?? models.find((m) => m.isDefault) ?? models[0];
}

export function useConversationModel(): LLMModelConfig | null {
  const models = useModels();
  const picked = useModelPickStore((s) => s.modelId);
  return conversationModel(models, picked);
}
