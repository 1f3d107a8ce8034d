// The chat modes in the order the picker lists them, the default first.
import type { ChatMode } from '../../state/types';

export const CHAT_MODES: readonly ChatMode[] = ['askBeforeEdit', 'autoEdit', 'plan', 'justChat'];

export const isChatMode = (v: unknown): v is ChatMode => CHAT_MODES.includes(v as ChatMode);

// What the card shows as the call's code, and how it is highlighted.
export function callCode(toolName: string, args: Record<string, unknown>): { lang: string; code: string } {
  const str = (k: string) => (typeof args[k] === 'string' ? (args[k] as string) : '');
  if (toolName === 'execute_python') return { lang: 'python', code: str('code') };
  if (toolName === 'execute_cmd') return { lang: '', code: str('cmd') };
  if (toolName === 'execute_ue_skill') {
    let skillArgs: unknown = args.args ?? {};
    try {
      if (typeof skillArgs === 'string') skillArgs = JSON.parse(skillArgs);
    } catch {
      // shown as the text it is
    }
    return { lang: 'json', code: JSON.stringify({ module: str('module'), function: str('function'), args: skillArgs }, null, 2) };
  }
  return { lang: 'json', code: JSON.stringify(args, null, 2) };
}
