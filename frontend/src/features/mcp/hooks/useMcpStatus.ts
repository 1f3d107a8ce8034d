// The endpoint's status for its page: read on mount and again whenever the back end announces a
// change (another window turned it on, a start-up bind failed).
import { useCallback, useEffect, useState } from 'react';
import { useShellSubscription } from '../../sidebar/hooks/useShellSubscription';
import { getMcpStatus, listenMcpStatus, type McpStatus } from '../api';

export function useMcpStatus(): { status: McpStatus | null; error: string | null; setStatus(s: McpStatus): void; reload(): void } {
  const [status, setStatus] = useState<McpStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(() => {
    getMcpStatus().then(
      (s) => {
        setStatus(s);
        setError(null);
      },
      (e: unknown) => setError(String(e instanceof Error ? e.message : e)),
    );
  }, []);
  useEffect(reload, [reload]);
  useShellSubscription(() => listenMcpStatus(reload), 'Failed to subscribe to MCP status:');
  return { status, error, setStatus, reload };
}
