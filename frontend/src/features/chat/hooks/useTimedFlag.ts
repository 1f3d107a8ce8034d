import { useCallback, useEffect, useRef, useState } from 'react';

const NOTICE_MS = 3000;

// A flag that turns itself off a few seconds after the last `show`.
export function useTimedFlag(): [boolean, () => void] {
  const [visible, setVisible] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const show = useCallback(() => {
    setVisible(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setVisible(false), NOTICE_MS);
  }, []);
  return [visible, show];
}
