// Keeps the store's editor context in step with the back end. As with the connection, a first read
// answered after a context event is older than that event and is dropped.
import { useEffect } from 'react';
import { invoke, listen, type UnlistenFn } from '../shell';
import { useAppStore } from '../state/appStore';
import { FALLBACK_EDITOR_CONTEXT, type EditorContext } from '../state/types';

export const UE_CONTEXT_CHANGED = 'ue-context-changed';

export function startUEContext(): () => void {
  let running = true;
  let eventApplied = false;
  let unlisten: UnlistenFn | null = null;

  void (async () => {
    try {
      const off = await listen<EditorContext>(UE_CONTEXT_CHANGED, (context) => {
        if (!running) return;
        eventApplied = true;
        useAppStore.getState().setUEContext(context);
      });
      if (!running) off();
      else unlisten = off;
    } catch (e) {
      console.error('[useUEContext] Failed to subscribe to events:', e);
    }
    if (!running) return;
    try {
      const context = await invoke('get_ue_context');
      if (running && !eventApplied) useAppStore.getState().setUEContext(context);
    } catch (e) {
      console.error('[useUEContext] Failed to get UE context:', e);
      if (running && !eventApplied) useAppStore.getState().setUEContext({ ...FALLBACK_EDITOR_CONTEXT });
    }
  })();

  return () => {
    running = false;
    unlisten?.();
    unlisten = null;
  };
}

export function useUEContext(): void {
  useEffect(() => startUEContext(), []);
}
