// Subscribes with `listen` while mounted; a subscription that completes after the unmount is undone.
import { useEffect } from 'react';

export function useShellSubscription(subscribe: () => Promise<() => void>, failure: string): void {
  useEffect(() => {
    let running = true;
    let off: (() => void) | null = null;
    subscribe()
      .then((u) => (running ? (off = u) : u()))
      .catch((e) => console.error(failure, e));
    return () => {
      running = false;
      off?.();
    };
    // The subscription is made once per mount.
  }, []);
}
