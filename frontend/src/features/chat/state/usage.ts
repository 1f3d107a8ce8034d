// The tokens the conversation's model calls took, as the service reports them (a CUSTOM "usage"
// event per model call): per answer, summed over the calls of that answer's message, and for the
// whole conversation; the last call's own counts for the context meter. Emptied with the
// conversation.
import { create } from 'zustand';

export interface TokenUsage {
  inputTokens: number;
  outputTokens: number;
  cachedTokens?: number;
  reasoningTokens?: number;
}

interface UsageState {
  byMessage: Record<string, TokenUsage>;
  total: TokenUsage | null;
  last: TokenUsage | null;
  record(messageId: string, usage: TokenUsage): void;
  reset(): void;
}

function sum(a: TokenUsage | undefined | null, b: TokenUsage): TokenUsage {
  if (!a) return { ...b };
  const out: TokenUsage = { inputTokens: a.inputTokens + b.inputTokens, outputTokens: a.outputTokens + b.outputTokens };
  if (a.cachedTokens !== undefined || b.cachedTokens !== undefined) out.cachedTokens = (a.cachedTokens ?? 0) + (b.cachedTokens ?? 0);
  if (a.reasoningTokens !== undefined || b.reasoningTokens !== undefined) out.reasoningTokens = (a.reasoningTokens ?? 0) + (b.reasoningTokens ?? 0);
  return out;
}

export const useUsageStore = create<UsageState>((set) => ({
  byMessage: {},
  total: null,
  last: null,
  record: (messageId, usage) =>
    set((s) => ({ byMessage: { ...s.byMessage, [messageId]: sum(s.byMessage[messageId], usage) }, total: sum(s.total, usage), last: { ...usage } })),
  reset: () => set({ byMessage: {}, total: null, last: null }),
}));

const count = (v: unknown): number | undefined => (typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : undefined);

// The value of a "usage" event, or null for any other event or a value without both counts.
export function usageOf(name: string, value: unknown): TokenUsage | null {
  if (name !== 'usage' || typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  const input = count(v.inputTokens);
  const output = count(v.outputTokens);
  if (input === undefined || output === undefined) return null;
  const usage: TokenUsage = { inputTokens: input, outputTokens: output };
  if (count(v.cachedTokens) !== undefined) usage.cachedTokens = count(v.cachedTokens);
  if (count(v.reasoningTokens) !== undefined) usage.reasoningTokens = count(v.reasoningTokens);
  return usage;
}

export interface ContextFill {
  used: number;
  window: number;
  // used / window, unbounded (a call may report more than the window).
  ratio: number;
  warning: boolean;
}

// How full the model's context window was at its last call: what it read plus what it wrote. Null
// without a call yet or without a (positive) window.
export function contextFill(last: TokenUsage | null, window: number | undefined): ContextFill | null {
  if (!last || window === undefined || !(window > 0)) return null;
  const used = last.inputTokens + last.outputTokens;
  const ratio = used / window;
  return { used, window, ratio, warning: ratio > 0.8 };
}
