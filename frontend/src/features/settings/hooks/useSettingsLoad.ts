// A settings page's load: once on mount, again on retry.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../errors';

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
