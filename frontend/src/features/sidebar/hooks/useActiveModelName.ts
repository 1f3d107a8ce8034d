// The name the footer shows: read at start and again whenever a page changed the model list.
import { useEffect, useState } from 'react';
import type { LLMModelConfig } from '../../../state/types';
import { getModels } from '../../settings/api';
import { LLM_MODELS_CHANGED } from '../../settings/events';

// The default model's name, else the first model's, else none.
export function activeModelNameOf(models: LLMModelConfig[]): string | null {
  return (models.find((m) => m.isDefault) ?? models[0])?.name ?? null;
}

export function useActiveModelName(): string | null {
  const [name, setName] = useState<string | null>(null);
  useEffect(() => {
    let running = true;
    const read = () => {
      getModels()
        .then((models) => running && setName(activeModelNameOf(models)))
        .catch(() => {
          // Keeps the name shown.
        });
    };
    read();
    window.addEventListener(LLM_MODELS_CHANGED, read);
    return () => {
      running = false;
      window.removeEventListener(LLM_MODELS_CHANGED, read);
    };
  }, []);
  return name;
}
