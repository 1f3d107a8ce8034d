// Turning a key press into a shortcut text ("Ctrl+Shift+S"), and what the global shortcut must
// hold to be accepted.

export type KeyPress = Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'altKey' | 'shiftKey'>;

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta', 'CapsLock', 'Tab']);

// The held modifiers in the order Ctrl, Alt, Shift, then the key; a one-character key in upper
// case. A lone modifier gives null; the Windows (meta) key is never part of the text.
export function formatHotkey(e: KeyPress): string | null {
  if (MODIFIER_KEYS.has(e.key)) return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  parts.push(e.key.length === 1 ? e.key.toUpperCase() : e.key);
  return parts.join('+');
}

// A system-wide shortcut must hold Ctrl or Alt: a bare key (or Shift with one) would take that
// key away from every other program.
export function isGlobalShortcut(text: string): boolean {
  const mods = text.split('+').slice(0, -1);
  return mods.includes('Ctrl') || mods.includes('Alt');
}
