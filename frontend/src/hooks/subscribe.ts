// A page module that only listens: subscribes `handler` to `event` while running and drops events
// that arrive after the stop. Logs with the module's own texts.
import { listen, type UnlistenFn } from '../shell';

export interface ListenTexts {
  listening?: string;
  failed: string;
  stopped?: string;
}

export function startListening<T>(event: string, handler: (payload: T) => void, texts: ListenTexts): () => void {
  let running = true;
  let unlisten: UnlistenFn | null = null;
  listen<T>(event, (payload) => {
    if (running) handler(payload);
  })
    .then((off) => {
      if (!running) {
        off();
        return;
      }
      unlisten = off;
      if (texts.listening) console.log(texts.listening);
    })
    .catch((e) => console.error(texts.failed, e));
  return () => {
    running = false;
    unlisten?.();
    unlisten = null;
    if (texts.stopped) console.log(texts.stopped);
  };
}
