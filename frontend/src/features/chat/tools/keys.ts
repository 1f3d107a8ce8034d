import type { SendKey } from '../api';

export interface KeyPress {
  key: string;
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  // Part of an input method's composition (Chinese input, for one).
  composing: boolean;
}

// What a key press in the chat's input does: send the draft, insert a line break by hand (the
// text area does not for Ctrl+Enter), stop the run, swallow the key (Enter while an answer
// streams: the draft waits, the run goes on) or leave it to the text area.
export type KeyAction = 'send' | 'newline' | 'stop' | 'hold' | 'default';

export function keyAction(k: KeyPress, sendKey: SendKey, running: boolean): KeyAction {
  if (k.composing) return 'default';
  if (k.key === 'Escape') return running ? 'stop' : 'default';
  if (k.key !== 'Enter' || k.shiftKey || k.altKey) return 'default';
  const withCtrl = k.ctrlKey || k.metaKey;
  if (withCtrl !== (sendKey === 'Ctrl+Enter')) return withCtrl ? 'newline' : 'default';
  return running ? 'hold' : 'send';
}
