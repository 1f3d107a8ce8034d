// Pieces shared by the settings pages: the error text of a failed command, the load-and-retry
// pattern, and the writer that sends one page's saves one after another.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

// A command rejects with the back end's text; anything else thrown is shown by its message.
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}

export interface Loaded<T> {
  data: T | null;
  loading: boolean;
  error: string | null;
  reload(): void;
  // Replaces the page's copy (a change before the load finished is dropped by the caller).
  setData(update: (current: T) => T): void;
}

// Loads once on mount and again on `reload`; an answer that arrives after a newer load started,
// or after the page was left, is dropped.
export function useSettingsLoad<T>(load: () => Promise<T>): Loaded<T> {
  const [data, setDataState] = useState<T | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const generation = useRef(0);
  const loadRef = useRef(load);
  loadRef.current = load;
  const reload = useCallback(() => {
    const mine = ++generation.current;
    setLoading(true);
    setError(null);
    loadRef
      .current()
      .then((value) => {
        if (mine === generation.current) setDataState(value);
      })
      .catch((e) => {
        if (mine === generation.current) setError(errorText(e));
      })
      .finally(() => {
        if (mine === generation.current) setLoading(false);
      });
  }, []);
  useEffect(() => {
    reload();
    return () => {
      generation.current++;
    };
  }, [reload]);
  const setData = useCallback((update: (current: T) => T) => {
    setDataState((current) => (current === null ? current : update(current)));
  }, []);
  return { data, loading, error, reload, setData };
}

// The loading text, or the red failure with its retry button; null once loaded.
export function LoadState({ loading, error, errorKey, onRetry }: { loading: boolean; error: string | null; errorKey: string; onRetry(): void }): ReactNode {
  const { t } = useTranslation();
  if (loading) return <div className="p-4 text-sm text-fg-muted">{t('common:loading')}</div>;
  if (error === null) return null;
  return (
    <div className="flex flex-col items-center gap-3 p-4 text-sm">
      <p className="text-red-400" data-testid="load-error">
        {t(errorKey, { error })}
      </p>
      <button type="button" data-testid="retry-button" className="rounded bg-line px-3 py-1.5 text-fg hover:bg-control" onClick={onRetry}>
        {t('common:retry')}
      </button>
    </div>
  );
}

// Sends the saves of one page strictly one after another. A value handed in while a save is
// under way waits for it; of several waiting values only the newest is sent, so the last value
// the user chose is always the last one stored.
//
// Savers made with a key also hold back the next load of that page (`savesSettled`): a page left
// with a save still under way and opened again shows what that save stored, not what was there
// before it.
const lastDrain = new Map<string, Promise<void>>();

export function savesSettled(key: string): Promise<void> {
  return lastDrain.get(key) ?? Promise.resolve();
}

export class SerialSaver<T> {
  private running = false;
  private next: { value: T } | null = null;

  constructor(
    private readonly send: (value: T) => Promise<void>,
    private readonly key?: string,
  ) {}

  // Whether a newer value waits to be sent.
  get hasWaiting(): boolean {
    return this.next !== null;
  }

  save(value: T): Promise<void> {
    this.next = { value };
    if (this.running) return Promise.resolve();
    const drained = this.drain();
    if (this.key !== undefined) lastDrain.set(this.key, drained);
    return drained;
  }

  private async drain(): Promise<void> {
    this.running = true;
    try {
      while (this.next) {
        const { value } = this.next;
        this.next = null;
        try {
          await this.send(value);
        } catch {
          // `send` reports its own failures; the next value still goes out.
        }
      }
    } finally {
      this.running = false;
    }
  }
}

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

export const sectionHeading = 'mb-3 text-sm font-medium text-fg';
export const fieldLabel = 'mb-1 block text-sm text-fg';
export const hintText = 'mt-1 text-xs text-fg-muted';
export const inputClass =
  'w-full rounded-md border border-control bg-page px-3 py-2 text-sm text-fg focus:border-focus-edge focus:outline-none';
