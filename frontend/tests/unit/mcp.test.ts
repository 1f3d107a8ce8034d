// The MCP page's pure parts: the port field, the pasted configurations and the activity list's
// merge of a call's successive states.
import { describe, expect, it } from 'vitest';
import { argsSummary, httpConfig, parsePort, stdioConfig } from '../../src/features/mcp/clientConfig';
import { ACTIVITY_SHOWN, merge } from '../../src/features/mcp/hooks/useMcpActivity';
import type { McpActivity } from '../../src/features/mcp/types';

describe('the MCP page', () => {
  it('takes a port 1-65535 written as digits only', () => {
    const cases: Array<[string, number | null]> = [
      ['47821', 47821], [' 1 ', 1], ['65535', 65535], ['0', null], ['65536', null], ['4782a', null], ['-1', null], ['', null], ['1e3', null], ['123456', null],
    ];
    for (const [text, port] of cases) expect(parsePort(text), text).toBe(port);
  });

  it('writes the configurations clients read', () => {
    expect(JSON.parse(httpConfig('http://127.0.0.1:47821/mcp', 'abc'))).toEqual({
      mcpServers: { drovelith: { url: 'http://127.0.0.1:47821/mcp', headers: { Authorization: 'Bearer abc' } } },
    });
    expect(JSON.parse(stdioConfig())).toEqual({ mcpServers: { drovelith: { command: 'drovelith', args: ['mcp-stdio'] } } });
    expect(argsSummary({ code: 'x'.repeat(200) }, 20)).toHaveLength(20);
    expect(argsSummary({ cmd: 'stat fps' })).toBe('{"cmd":"stat fps"}');
  });

  it('replaces a call in place as it moves on, and keeps the latest calls only', () => {
    const call = (id: string, state: McpActivity['state']): McpActivity => ({
      id, client: 'c', tool: 't', args: {}, state, outcome: state === 'done' ? 'success' : null, decidedBy: 'user', startedMs: 0, durationMs: 0,
    });
    let list = [call('a', 'waiting'), call('b', 'running')];
    list = merge(list, call('a', 'done'));
    expect(list.map((a) => `${a.id}:${a.state}`)).toEqual(['a:done', 'b:running']);
    for (let i = 0; i < ACTIVITY_SHOWN + 5; i++) list = merge(list, call(`n${i}`, 'done'));
    expect(list).toHaveLength(ACTIVITY_SHOWN);
    expect(list.at(-1)!.id).toBe(`n${ACTIVITY_SHOWN + 4}`);
  });
});
