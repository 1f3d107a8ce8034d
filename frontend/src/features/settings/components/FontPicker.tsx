// The full-window font chooser of the appearance page: a search field and the list of system
// fonts, each drawn in itself, with the system default first.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { SystemFont } from '../../../state/types';
import { CheckIcon, ChevronLeftIcon } from '../../../components/icons';

export interface FontPickerProps {
  value: string;
  fonts: SystemFont[];
  onChange(name: string): void;
  onClose(): void;
}

// An empty search (after trimming) matches every font; otherwise the lower-cased search text,
// untrimmed, must occur in the lower-cased name or display name.
export function matchFonts(fonts: SystemFont[], search: string): SystemFont[] {
  if (!search.trim()) return fonts;
  const needle = search.toLowerCase();
  return fonts.filter((f) => f.name.toLowerCase().includes(needle) || f.displayName.toLowerCase().includes(needle));
}

export function fontStack(family: string): string {
  return `"${family}", sans-serif`;
}

function Entry({ selected, label, family, onPick }: { selected: boolean; label: string; family?: string; onPick(): void }) {
  return (
    <button
      type="button"
      data-testid="font-option"
      data-selected={selected ? 'true' : 'false'}
      className={`flex w-full items-center gap-2 px-4 py-2.5 text-left text-sm text-fg hover:bg-card-hover ${selected ? 'bg-card' : ''}`}
      onClick={onPick}
    >
      <span className="min-w-0 flex-1 truncate" style={family ? { fontFamily: fontStack(family) } : undefined}>
        {label}
      </span>
      {selected && (
        <span className="text-ok-strong">
          <CheckIcon />
        </span>
      )}
    </button>
  );
}

export function FontPicker({ value, fonts, onChange, onClose }: FontPickerProps) {
  const { t } = useTranslation();
  const [search, setSearch] = useState('');
  const searchRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const shown = matchFonts(fonts, search);
  const systemSelected = !value || value === 'system';

  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    searchRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') closeRef.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // The chosen entry starts in the middle of the list.
  useLayoutEffect(() => {
    const list = listRef.current;
    const selected = list?.querySelector<HTMLElement>('[data-selected="true"]');
    if (!list || !selected) return;
    list.scrollTop = selected.offsetTop - (list.clientHeight - selected.offsetHeight) / 2;
  }, []);

  const pick = (name: string) => {
    onChange(name);
    onClose();
  };

  return (
    <div data-testid="font-picker" className="fixed inset-0 z-50 flex flex-col bg-page">
      <div className="flex h-12 shrink-0 items-center border-b border-line px-2">
        <button type="button" data-testid="font-picker-back" className="flex w-24 items-center gap-1 text-sm text-fg-muted hover:text-fg-hover" onClick={onClose}>
          <ChevronLeftIcon />
          {t('common:cancel')}
        </button>
        <h2 className="flex-1 text-center text-base font-medium text-fg">{t('settings:selectFont')}</h2>
        <div className="w-24" />
      </div>
      <div className="p-3">
        <input
          ref={searchRef}
          type="text"
          data-testid="font-search"
          className="w-full rounded-md border border-control bg-card px-3 py-2 text-sm text-fg focus:outline-none"
          placeholder={t('settings:searchFont')}
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
      </div>
      <div ref={listRef} data-testid="font-list" className="relative flex-1 overflow-auto">
        <Entry selected={systemSelected} label={t('settings:systemDefault')} onPick={() => pick('system')} />
        {shown.length === 0 && (
          <p className="px-4 py-3 text-sm text-fg-muted" data-testid="font-no-match">
            {t('settings:noFontMatch')}
          </p>
        )}
        {shown.map((f) => (
          <Entry key={f.name} selected={!systemSelected && f.name === value} label={f.displayName} family={f.name} onPick={() => pick(f.name)} />
        ))}
      </div>
    </div>
  );
}
