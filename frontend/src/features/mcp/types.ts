// What the back end answers about its MCP endpoint and the calls made through it.

export interface McpStatus {
  enabled: boolean;
  port: number;
  running: boolean;
  url: string;
  token: string;
  // "port_in_use", or another failure's text; null when none.
  error: string | null;
}

export interface McpActivity {
  id: string;
  client: string;
  tool: string;
  args: Record<string, unknown>;
  state: 'waiting' | 'running' | 'done';
  outcome: 'success' | 'failure' | 'denied' | 'cancelled' | null;
  decidedBy: string;
  startedMs: number;
  durationMs: number;
}
