// A row of equal-width choices with one selected.
export interface SegmentedOption<T extends string> {
  value: T;
  label: string;
}

export interface SegmentedControlProps<T extends string> {
  value: T;
  onChange(value: T): void;
  options: ReadonlyArray<SegmentedOption<T>>;
  disabled?: boolean;
}

export function SegmentedControl<T extends string>({ value, onChange, options, disabled = false }: SegmentedControlProps<T>) {
  return (
    <div data-testid="segmented-control" className="flex rounded-md bg-card p-1">
      {options.map((o) => {
        const selected = o.value === value;
        return (
          <button
            key={o.value}
            type="button"
            data-selected={selected ? 'true' : 'false'}
            disabled={disabled}
            className={`flex-1 rounded px-3 py-1.5 text-sm ${
              selected ? 'bg-line text-fg' : 'text-fg-muted hover:text-fg-hover'
            } ${disabled ? 'cursor-not-allowed opacity-50' : ''}`}
            onClick={() => {
              if (!selected && !disabled) onChange(o.value);
            }}
          >
            {o.label}
          </button>
        );
      })}
    </div>
  );
}
