// The back-end calls of the MCP endpoint's page and of the sidebar's MCP list: the endpoint's
// status and settings, its token, the latest calls, and the events that announce changes.
import { invoke, listen } from '../../shell';
import type { AskedCall } from '../approvals/store';
import type { McpActivity, McpStatus } from './types';

export const MCP_STATUS_EVENT = 'mcp-server-status';
export const MCP_ACTIVITY_EVENT = 'mcp-activity';
export const MCP_APPROVAL_EVENT = 'mcp-approval-requested';

export const getMcpStatus = () => invoke('get_mcp_server_status');
export const setMcpServer = (enabled: boolean, port: number) => invoke('set_mcp_server', { enabled, port });
export const regenerateMcpToken = () => invoke('regenerate_mcp_token');
export const getMcpActivity = () => invoke('get_mcp_activity');

export const listenMcpStatus = (on: () => void) => listen(MCP_STATUS_EVENT, () => on());
export const listenMcpActivity = (on: (a: McpActivity) => void) => listen<McpActivity>(MCP_ACTIVITY_EVENT, on);
export const listenMcpApprovals = (on: (call: AskedCall) => void) => listen<AskedCall>(MCP_APPROVAL_EVENT, on);

export type { McpActivity, McpStatus };
