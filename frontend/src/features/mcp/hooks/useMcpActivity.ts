// The latest MCP calls as they happen: the back end's list once, then each change by its event
// (a call's entry is replaced as it goes from waiting to running to done).
import { useEffect, useState } from 'react';
import { useShellSubscription } from '../../sidebar/hooks/useShellSubscription';
import { getMcpActivity, listenMcpActivity, type McpActivity } from '../api';

export const ACTIVITY_SHOWN = 20;

export function merge(list: McpActivity[], next: McpActivity): McpActivity[] {
  const i = list.findIndex((a) => a.id === next.id);
  if (i >= 0) return [...list.slice(0, i), next, ...list.slice(i + 1)];
  return [...list, next].slice(-ACTIVITY_SHOWN);
}

export function useMcpActivity(): McpActivity[] {
  const [list, setList] = useState<McpActivity[]>([]);
  useEffect(() => {
    getMcpActivity().then(
      (all) => setList((now) => all.slice(-ACTIVITY_SHOWN).reduce(merge, now)),
      (e: unknown) => console.error('Failed to read the MCP activity:', e),
    );
  }, []);
  useShellSubscription(() => listenMcpActivity((a) => setList((now) => merge(now, a))), 'Failed to subscribe to MCP activity:');
  return list;
}
