// The MCP calls that wait for the user, above whatever page the sidebar shows: the same card as
// the chat's, naming the client. A card goes once its call is decided here or elsewhere.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ApprovalCard } from '../../approvals/components/ApprovalCard';
import type { AskedCall } from '../../approvals/store';
import { queryServerPort } from '../../chat/boot/api';
import { useShellSubscription } from '../../sidebar/hooks/useShellSubscription';
import { listenMcpActivity, listenMcpApprovals } from '../api';

export function McpApprovals() {
  const { t } = useTranslation();
  const [waiting, setWaiting] = useState<AskedCall[]>([]);
  const [port, setPort] = useState<number | null>(null);
  // Asked for only once a call waits: the chat's own start asks for the port and nothing else
  // should add to that on every load.
  const asking = waiting.length > 0 && port === null;
  useEffect(() => {
    if (asking) void queryServerPort().then(setPort);
  }, [asking]);
  useShellSubscription(() => listenMcpApprovals((call) => setWaiting((now) => [...now.filter((c) => c.toolCallId !== call.toolCallId), call])), 'Failed to subscribe to MCP approvals:');
  // A call that runs or ended no longer waits, whoever decided it.
  useShellSubscription(
    () => listenMcpActivity((a) => a.state !== 'waiting' && setWaiting((now) => now.filter((c) => c.toolCallId !== a.id))),
    'Failed to subscribe to MCP activity:',
  );
  if (waiting.length === 0 || port === null) return null;
  return (
    <div data-testid="mcp-approvals" className="max-h-[60%] overflow-y-auto border-b border-line bg-frame px-3" aria-label={t('mcp:pendingTitle')}>
      {waiting.map((call) => (
        <ApprovalCard key={call.toolCallId} call={call} copilotUrl={`http://127.0.0.1:${port}/copilot`} answered={false} />
      ))}
    </div>
  );
}
