// The models a local model server offers, for the model field's list: asked for when the form
// shows a local provider and again once the typed address has rested for a moment. Null while
// nothing is known (not local, asking, or the server did not answer): the field stays free text.
import { useEffect, useState } from 'react';
import { listLocalModels } from '../api';
import { isLocalProvider } from '../models';

const SETTLE_MS = 400;

export function useLocalModels(provider: string, baseUrl: string): string[] | null {
  const [models, setModels] = useState<string[] | null>(null);
  useEffect(() => {
    setModels(null);
    if (!isLocalProvider(provider)) return;
    let live = true;
    const timer = setTimeout(() => {
      listLocalModels(provider, baseUrl).then(
        (names) => live && setModels(names),
        (e) => {
          console.debug('[models] local model list unavailable:', e);
          if (live) setModels([]);
        },
      );
    }, SETTLE_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [provider, baseUrl]);
  return models;
}
