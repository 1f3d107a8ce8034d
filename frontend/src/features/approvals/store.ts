// The calls the service announced as waiting for the user (its CUSTOM "approval_requested"
// events), what the user decided on each, and the chat mode shown in the input bar. Keyed by the
// tool call's id, which the card of that call looks up.
import { create } from 'zustand';
import type { ChatMode } from '../../state/types';
import type { Decision } from './api';

export interface AskedCall {
  toolCallId: string;
  toolName: string;
  args: Record<string, unknown>;
  risk: string;
  threadId: string;
  runId: string;
  client?: string;
}

export interface Decided {
  decision: Decision;
  reason?: string;
}

interface ApprovalState {
  asked: Record<string, AskedCall>;
  decided: Record<string, Decided>;
  mode: ChatMode | null;
  ask(call: AskedCall): void;
  decide(toolCallId: string, decided: Decided): void;
  setMode(mode: ChatMode): void;
}

export const useApprovalStore = create<ApprovalState>((set) => ({
  asked: {},
  decided: {},
  mode: null,
  ask: (call) => set((s) => ({ asked: { ...s.asked, [call.toolCallId]: call } })),
  decide: (id, decided) => set((s) => ({ decided: { ...s.decided, [id]: decided } })),
  setMode: (mode) => set({ mode }),
}));

// The value of an "approval_requested" event, or null for anything else.
export function askedCallOf(name: string, value: unknown): AskedCall | null {
  if (name !== 'approval_requested' || typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  const text = (k: string) => (typeof v[k] === 'string' ? (v[k] as string) : '');
  if (!text('toolCallId') || !text('runId')) return null;
  const args = typeof v.args === 'object' && v.args !== null ? (v.args as Record<string, unknown>) : {};
  return {
    toolCallId: text('toolCallId'),
    toolName: text('toolName'),
    args,
    risk: text('risk'),
    threadId: text('threadId'),
    runId: text('runId'),
    ...(text('client') ? { client: text('client') } : {}),
  };
}
