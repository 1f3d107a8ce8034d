// A labelled form field with its required mark, hint and error text.
import type { ReactNode } from 'react';
import { fieldLabel, hintText } from './common';

function Required() {
  return <span className="ml-0.5 text-danger-strong">*</span>;
}

export function Field({ id, label, required, hint, error, children }: { id: string; label: string; required?: boolean; hint?: string; error?: string; children: ReactNode }) {
  return (
    <div className="mb-4">
      <label htmlFor={id} className={fieldLabel}>
        {label}
        {required && <Required />}
      </label>
      {children}
      {hint && <p className={hintText}>{hint}</p>}
      {error && (
        <p className="mt-1 text-xs text-danger-strong" data-testid={`${id}-error`}>
          {error}
        </p>
      )}
    </div>
  );
}
