// The title being edited: Enter or leaving the field keeps it, Escape gives it up.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

export function RenameField({ initial, onDone }: { initial: string; onDone(value: string | null): void }) {
  const { t } = useTranslation();
  const [value, setValue] = useState(initial);
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  const finish = (result: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(result);
  };
  return (
    <input
      ref={ref}
      data-testid="history-rename-input"
      aria-label={t('history:rename')}
      maxLength={200}
      className="w-full rounded border border-focus-edge bg-page px-2 py-1 text-sm text-fg focus:outline-none"
      value={value}
      onChange={(e) => setValue(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') finish(value);
        if (e.key === 'Escape') finish(null);
      }}
      onBlur={() => finish(value)}
    />
  );
}
