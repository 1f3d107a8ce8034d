// The delayed save of a settings page, sent one after another through a `SerialSaver`.
import { useCallback, useEffect, useRef } from 'react';
import { SerialSaver } from '../saving';

// A save 300 ms after the last change. Leaving the page sends a pending save at once instead of
// dropping it, so the stored settings match what was shown and applied.
export const SAVE_DELAY_MS = 300;

export function useDebouncedSave<T>(key: string, send: (value: T) => Promise<void>): (value: T) => void {
  const sendRef = useRef(send);
  sendRef.current = send;
  const saver = useRef<SerialSaver<T> | null>(null);
  saver.current ??= new SerialSaver<T>((v) => sendRef.current(v), key);
  const pending = useRef<{ timer: ReturnType<typeof setTimeout>; value: T } | null>(null);
  useEffect(
    () => () => {
      const p = pending.current;
      if (!p) return;
      clearTimeout(p.timer);
      pending.current = null;
      void saver.current!.save(p.value);
    },
    [],
  );
  return useCallback((value: T) => {
    if (pending.current) clearTimeout(pending.current.timer);
    const timer = setTimeout(() => {
      pending.current = null;
      void saver.current!.save(value);
    }, SAVE_DELAY_MS);
    pending.current = { timer, value };
  }, []);
}
