// The native confirmation dialog.
import { invoke } from './core';
import type { DialogKind } from './shapes';

export type { DialogKind };

export interface ConfirmOptions {
  title?: string;
  kind?: DialogKind;
  okLabel?: string;
  cancelLabel?: string;
}

// Shows `message` with OK and cancel buttons; resolves true when the user chose OK.
// Options given as a plain text count as the title.
export async function confirm(message: string, options: ConfirmOptions | string = {}): Promise<boolean> {
  const o = typeof options === 'string' ? { title: options } : options;
  const answer = await invoke('plugin:dialog|confirm', {
    message,
    title: o.title ?? null,
    kind: o.kind ?? 'info',
    okLabel: o.okLabel ?? null,
    cancelLabel: o.cancelLabel ?? null,
  });
  return answer === true;
}
