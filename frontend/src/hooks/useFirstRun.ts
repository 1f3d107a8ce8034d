// Whether this start is the first one (the frame then shows the wizard), read once per page load.
import { useCallback, useEffect, useState } from 'react';
import { invoke } from '../shell';

export interface FirstRunState {
  isFirstRun: boolean;
  isLoading: boolean;
  // Records the first run as done; rejects with the back end's error text and leaves the wizard.
  completeFirstRun(): Promise<void>;
}

export function useFirstRun(): FirstRunState {
  const [isFirstRun, setFirstRun] = useState(false);
  const [isLoading, setLoading] = useState(true);
  useEffect(() => {
    let running = true;
    invoke('is_first_run')
      .then((first) => running && setFirstRun(first === true))
      .catch((e) => console.error('[useFirstRun] Failed to read first-run state:', e))
      .finally(() => running && setLoading(false));
    return () => {
      running = false;
    };
  }, []);
  const completeFirstRun = useCallback(async () => {
    await invoke('complete_first_run');
    setFirstRun(false);
  }, []);
  return { isFirstRun, isLoading, completeFirstRun };
}
