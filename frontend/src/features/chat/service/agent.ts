// The copilot service's single endpoint: every request is a POST to /copilot whose kind is named
// by `method`. Runs go through the AG-UI client, which parses the event stream, checks the order
// rules and applies the events to the conversation; this agent only wraps its input in the
// "agent/run" envelope.
import { HttpAgent, type RunAgentInput } from '@ag-ui/client';

export const AGENT_ID = 'default';

export class SingleEndpointAgent extends HttpAgent {
  constructor(url: string, threadId: string) {
    super({ url, threadId, agentId: AGENT_ID });
  }

  protected requestInit(input: RunAgentInput): RequestInit {
    const init = super.requestInit(input);
    return { ...init, body: envelope('agent/run', JSON.parse(String(init.body))) };
  }
}

function envelope(method: string, body: unknown): string {
  return JSON.stringify({ method, params: { agentId: AGENT_ID }, body });
}

// Asks which agents the service offers. Resolves false when the info could not be read (the chat
// then addresses "default" directly); throws when the service lists agents but not "default".
export async function checkAgentInfo(url: string): Promise<boolean> {
  let agents: unknown;
  try {
    const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ method: 'info' }) });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    agents = ((await res.json()) as { agents?: unknown }).agents;
    if (typeof agents !== 'object' || agents === null) throw new Error('no agents map');
  } catch (e) {
    console.warn('[chat] Runtime info unavailable, using agent "default" directly:', e instanceof Error ? e.message : e);
    return false;
  }
  if (!(AGENT_ID in (agents as object))) {
    throw new Error(`Agent "${AGENT_ID}" not found in the runtime's agents: ${Object.keys(agents as object).join(', ')}`);
  }
  return true;
}

// Opens a thread at the service. Its answer is read as an event stream; the service's plain JSON
// answer yields no events, so nothing of it is applied.
export async function connectThread(url: string, input: RunAgentInput, signal: AbortSignal): Promise<void> {
  try {
    const res = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
      body: envelope('agent/connect', input),
      signal,
    });
    await res.text();
  } catch (e) {
    if (!signal.aborted) console.warn('[chat] Thread connect failed:', e instanceof Error ? e.message : e);
  }
}

// Asks the service to cancel the latest run; true only when it answered `success` true.
export async function cancelActiveRun(port: number): Promise<boolean> {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/copilot/cancel`, { method: 'POST', headers: { 'Content-Type': 'application/json' } });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    const answer = (await res.json()) as { success?: unknown };
    console.log('[SafeCopilotChat] Cancel API response:', answer);
    return answer.success === true;
  } catch (e) {
    console.error('[SafeCopilotChat] Cancel API error:', e);
    return false;
  }
}
