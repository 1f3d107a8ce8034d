// The back-end calls of the approvals: the chat mode, the always-allow rules and the tool audit
// log (commands), and the user's decision on a call that waits (the copilot service's
// /copilot/approve). Each resolves with the back end's answer and rejects with its error text.
import { invoke } from '../../shell';
import type { ChatMode } from '../../state/types';

export type Decision = 'allow_once' | 'allow_chat' | 'allow_always' | 'deny';

export const getAgentSettings = () => invoke('get_agent_settings');
export const setChatMode = (mode: ChatMode) => invoke('set_chat_mode', { mode });
export const revokeToolRule = (toolName: string) => invoke('revoke_tool_rule', { toolName });
export const getToolAudit = () => invoke('get_tool_audit');

export interface DecisionBody {
  threadId: string;
  runId: string;
  toolCallId: string;
  decision: Decision;
  reason?: string;
}

// `copilotUrl` is the chat's service address (http://127.0.0.1:{port}/copilot).
export async function postDecision(copilotUrl: string, body: DecisionBody): Promise<void> {
  const res = await fetch(`${copilotUrl}/approve`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (res.ok) return;
  let text = `HTTP ${res.status}`;
  try {
    const answer = (await res.json()) as { error?: unknown };
    if (typeof answer.error === 'string') text = answer.error;
  } catch {
    // the status says enough
  }
  throw new Error(text);
}
