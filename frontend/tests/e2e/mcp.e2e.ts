// The MCP endpoint of the real program, driven by the official MCP TypeScript SDK's client and
// by raw requests on its socket: the program started headless in private folders with the
// endpoint turned on in its settings, editor-sim connected to its editor pipe. The token is read
// the way the settings page reads it, through the page command. Needs DROVELITH_PROGRAM and
// DROVELITH_EDITOR_SIM; skipped without them.
import { test, expect } from '@playwright/test';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createCipheriv, randomBytes } from 'node:crypto';
import { createServer, request as httpRequest } from 'node:http';
import type { AddressInfo } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { childEnv, EDITOR_SIM, invokeOn, Lines, makeFolders, PROGRAM, startProgram, type Folders, type Line, type Program } from '../harness/program';

test.skip(!PROGRAM || !EDITOR_SIM, 'DROVELITH_PROGRAM and DROVELITH_EDITOR_SIM name the built program and editor-sim');
test.describe.configure({ mode: 'serial' });

// The chat's own tool definitions, which the endpoint must offer unchanged.
const editorTools = JSON.parse(readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../../app/copilot/editor_tools.json'), 'utf8')) as Array<{
  name: string;
  description: string;
  parameters: object;
}>;

const PROJECT = 'McpProject';
const UE_VERSION = '5.4.4';

interface Status {
  enabled: boolean;
  port: number;
  running: boolean;
  url: string;
  token: string;
  error: string | null;
}

async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = (server.address() as AddressInfo).port;
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function startEditorSim(folders: Folders): Lines {
  const scenario = join(folders.root, 'scenario.json');
  writeFileSync(
    scenario,
    JSON.stringify({
      bridgeVersion: '0.1.0',
      answerHeartbeats: true,
      onConnect: [{ event: 'ConnectionStatus', status: 'connected', ue_version: UE_VERSION, project_name: PROJECT }],
      replies: {
        GetCurrentContext: {
          data: { status: 'success', data: { ueVersion: UE_VERSION, projectName: PROJECT, editorMode: 'Blueprint', activeWindow: 'BP_Hero', selectedNodeCount: 2 } },
        },
        SearchNodeTemplates: {
          data: [
            { name: 'Print String', category: 'Utilities|String', description: 'Prints a string to the log and the screen' },
            { name: 'Print Text', category: 'Utilities|Text', description: 'Prints text to the log and the screen' },
          ],
        },
        SearchUESkills: { data: [{ module: 'lighting_skill', description: 'Lights and the sun' }] },
        ExecutePythonCode: { execution: { delayMs: 50, output: 'hello from mcp' } },
        ExecuteCommand: { data: { status: 'success', output: 'done' } },
      },
    }),
  );
  const child = spawn(EDITOR_SIM!, ['--scenario', scenario], { env: childEnv(folders), stdio: ['pipe', 'pipe', 'pipe'] });
  return new Lines(child, 'editor-sim');
}

async function connect(url: string, token: string, name = 'e2e-agent'): Promise<Client> {
  const client = new Client({ name, version: '1.2.3' });
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { Authorization: `Bearer ${token}` } } });
  await client.connect(transport);
  return client;
}

const textOf = (result: object) => (((result as { content?: Array<{ text: string }> }).content) ?? []).map((c) => c.text).join('');

// One raw HTTP request on a fresh socket; gives the status, the headers and the body text.
function raw(
  port: number,
  method: string,
  headers: Record<string, string>,
  body?: string | Buffer,
): Promise<{ status: number; headers: Record<string, string | string[] | undefined>; body: string }> {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: '127.0.0.1', port, path: '/mcp', method, headers, agent: false }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode ?? 0, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.setTimeout(10_000, () => req.destroy(new Error(`${method} timed out`)));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

let folders: Folders;
let program: Program;
let editor: Lines;
let status: Status;

test.beforeAll(async ({ browser }) => {
  test.setTimeout(60_000);
  folders = makeFolders('drovelith-mcp-');
  const port = await freePort();
  const settingsFolder = join(folders.config, 'cn.drovelith.desktop');
  mkdirSync(settingsFolder, { recursive: true });
  writeFileSync(join(settingsFolder, 'settings.json'), JSON.stringify({ firstRunCompleted: true, mcpServer: { enabled: true, port } }));
  program = await startProgram(folders);
  await program.lines.line((l) => l.event === 'mcp-server-status' && (l.payload as Line)?.running === true, 'the MCP endpoint running');
  editor = startEditorSim(folders);
  await program.lines.line((l) => l.event === 'ue-connection-changed' && (l.payload as Line)?.connected === true, 'the editor connected');
  const page = await browser.newPage();
  await page.goto(program.sidebar);
  status = await invokeOn<Status>(page, 'get_mcp_server_status');
  await page.close();
  expect(status).toMatchObject({ enabled: true, port, running: true, url: `http://127.0.0.1:${port}/mcp`, error: null });
  expect(status.token).toMatch(/^[0-9a-f]{64}$/);
});

test.afterAll(async () => {
  editor?.child.kill('SIGTERM');
  // An orderly end: no sanitizer report, no leak.
  if (program) expect(await program.stop(), program.lines.stderr.slice(-20).join('\n')).toBe(0);
});

test('an MCP client initializes, lists the chat\'s tools and calls them in the editor', async () => {
  const client = await connect(status.url, status.token);
  expect(client.getServerVersion()?.name).toBe('drovelith');
  expect(client.getServerCapabilities()?.tools).toBeDefined();

  const { tools } = await client.listTools();
  expect(tools.map((t) => t.name)).toEqual([...editorTools.map((t) => t.name), 'get_editor_context']);
  for (const def of editorTools) {
    const tool = tools.find((t) => t.name === def.name)!;
    expect(tool.description).toBe(def.description);
    expect(tool.inputSchema).toEqual(def.parameters);
  }

  const found = await client.callTool({ name: 'search_node_templates', arguments: { query: 'print string', limit: 5 } });
  expect(found.isError).toBe(false);
  expect(textOf(found)).toContain('Print String');
  const asked = await editor.line((l) => l.request === 'SearchNodeTemplates', 'the node-template search');
  expect(JSON.stringify(asked)).toContain('print string');

  const context = await client.callTool({ name: 'get_editor_context', arguments: {} });
  expect(context.isError).toBe(false);
  expect(JSON.parse(textOf(context))).toMatchObject({
    connected: true,
    ueVersion: UE_VERSION,
    projectName: PROJECT,
    editorMode: 'Blueprint',
    activeWindow: 'BP_Hero',
    selectedNodeCount: 2,
    activeGraphName: 'EventGraph',
  });

  // A refused argument is a tool result, not a protocol error.
  const refused = await client.callTool({ name: 'search_node_templates', arguments: {} });
  expect(refused.isError).toBe(true);
  expect(textOf(refused)).toContain('query');
  await client.close();
});

test('a wrong or missing token is refused with 401', async () => {
  await expect(connect(status.url, 'f'.repeat(64))).rejects.toThrow(/401|Unauthorized/);
  const none = await raw(status.port, 'POST', { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
    JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }));
  expect(none.status).toBe(401);
  expect(none.headers['www-authenticate']).toMatch(/^Bearer/);
});

test('malformed requests get the JSON-RPC and HTTP errors, and the session goes on', async () => {
  const port = status.port;
  const base = { Authorization: `Bearer ${status.token}`, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
  const init = await raw(port, 'POST', base, JSON.stringify({
    jsonrpc: '2.0', id: 0, method: 'initialize',
    params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'raw-socket', version: '0' } },
  }));
  expect(init.status).toBe(200);
  expect(JSON.parse(init.body).result.protocolVersion).toBe('2024-11-05');
  const session = String(init.headers['mcp-session-id']);
  expect(session).toMatch(/^[0-9a-f]{32}$/);
  const inSession = { ...base, 'Mcp-Session-Id': session };
  const rpc = (m: object) => JSON.stringify({ jsonrpc: '2.0', ...m });

  const cases: Array<{ what: string; method?: string; headers?: Record<string, string>; body?: string | Buffer; status: number; code?: number }> = [
    { what: 'a body that is not JSON', body: '{"jsonrpc": "2.0", "id": 1,', status: 400, code: -32700 },
    { what: 'a message without jsonrpc', body: JSON.stringify({ id: 1, method: 'ping' }), status: 400, code: -32600 },
    { what: 'a message whose method is a number', body: rpc({ id: 1, method: 7 }), status: 400, code: -32600 },
    { what: 'an empty batch', body: '[]', status: 400, code: -32600 },
    { what: 'an unknown method', body: rpc({ id: 1, method: 'resources/list' }), status: 200, code: -32601 },
    { what: 'tools/call without a name', body: rpc({ id: 1, method: 'tools/call', params: {} }), status: 200, code: -32602 },
    { what: 'tools/call of an unknown tool', body: rpc({ id: 1, method: 'tools/call', params: { name: 'rm_rf' } }), status: 200, code: -32602 },
    { what: 'arguments that are not an object', body: rpc({ id: 1, method: 'tools/call', params: { name: 'execute_cmd', arguments: [1] } }), status: 200, code: -32602 },
    { what: 'no session', headers: base, body: rpc({ id: 1, method: 'ping' }), status: 400, code: -32000 },
    { what: 'an unknown session', headers: { ...base, 'Mcp-Session-Id': '0'.repeat(32) }, body: rpc({ id: 1, method: 'ping' }), status: 404, code: -32001 },
    { what: 'an unsupported protocol revision', headers: { ...inSession, 'MCP-Protocol-Version': '1999-01-01' }, body: rpc({ id: 1, method: 'ping' }), status: 400, code: -32000 },
    { what: 'a body that is not JSON by its type', headers: { ...inSession, 'Content-Type': 'text/plain' }, body: rpc({ id: 1, method: 'ping' }), status: 415 },
    { what: 'a foreign origin', headers: { ...inSession, Origin: 'http://evil.example' }, body: rpc({ id: 1, method: 'ping' }), status: 403 },
    { what: 'the origin "null"', headers: { ...inSession, Origin: 'null' }, body: rpc({ id: 1, method: 'ping' }), status: 403 },
    { what: 'a body over 2 MiB', body: Buffer.alloc(2 * 1024 * 1024 + 1, 0x20), status: 413 },
    { what: 'GET, which offers no stream', method: 'GET', body: undefined, status: 405 },
    { what: 'a notification alone', body: rpc({ method: 'notifications/initialized' }), status: 202 },
  ];
  for (const c of cases) {
    const answer = await raw(port, c.method ?? 'POST', c.headers ?? inSession, c.body);
    expect(answer.status, c.what).toBe(c.status);
    if (c.code !== undefined) expect(JSON.parse(answer.body).error.code, c.what).toBe(c.code);
  }

  // A batch answers each request in order, errors beside results.
  const batch = await raw(port, 'POST', inSession, JSON.stringify([
    { jsonrpc: '2.0', id: 'a', method: 'ping' },
    { jsonrpc: '2.0', method: 'notifications/whatever' },
    { jsonrpc: '2.0', id: 'b', method: 'nope' },
  ]));
  expect(batch.status).toBe(200);
  expect(JSON.parse(batch.body)).toEqual([
    { jsonrpc: '2.0', id: 'a', result: {} },
    { jsonrpc: '2.0', id: 'b', error: { code: -32601, message: 'Method not found: nope' } },
  ]);

  // The session survived every error; DELETE ends it.
  const listed = await raw(port, 'POST', inSession, rpc({ id: 9, method: 'tools/list' }));
  expect(listed.status).toBe(200);
  expect(JSON.parse(listed.body).result.tools).toHaveLength(editorTools.length + 1);
  expect((await raw(port, 'DELETE', inSession)).status).toBe(200);
  expect((await raw(port, 'POST', inSession, rpc({ id: 10, method: 'ping' }))).status).toBe(404);
  expect((await raw(port, 'DELETE', inSession)).status).toBe(404);
});

// What the sidebar's card does with a decision: POST /copilot/approve on the chat's service.
async function decide(call: Line, decision: string, reason?: string): Promise<number> {
  const port = (await program.lines.line((l) => 'copilotServerPort' in l, 'the copilot port')).copilotServerPort as number;
  const res = await fetch(`http://127.0.0.1:${port}/copilot/approve`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ threadId: call.threadId, runId: call.runId, toolCallId: call.toolCallId, decision, ...(reason ? { reason } : {}) }),
  });
  return res.status;
}

function auditLines(): Array<Record<string, unknown>> {
  const file = join(folders.config, 'cn.drovelith.desktop', 'tool-audit.jsonl');
  return existsSync(file) ? readFileSync(file, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : [];
}

async function waitFor<T>(what: string, probe: () => T | undefined): Promise<T> {
  for (let i = 0; i < 100; i++) {
    const found = probe();
    if (found !== undefined) return found;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`no ${what} within 5 s`);
}

test('editing calls wait for the user: allowed ones run in the editor, denied ones are tool errors', async ({ browser }) => {
  const client = await connect(status.url, status.token, 'approving-agent');
  const seen = program.lines.seen.length;
  const nextAsk = () =>
    program.lines.line((l) => program.lines.seen.indexOf(l) >= seen && l.event === 'mcp-approval-requested' && !asked.has(l), 'an approval request');
  const asked = new Set<Line>();

  // Allowed once: the Python runs in editor-sim and its output comes back.
  const running = client.callTool({ name: 'execute_python', arguments: { code: 'print("hello from mcp")' } });
  const first = await nextAsk();
  asked.add(first);
  const card = first.payload as Line;
  expect(card).toMatchObject({ toolName: 'execute_python', client: 'approving-agent', risk: 'edit', args: { code: 'print("hello from mcp")' } });
  expect(await decide(card, 'allow_once')).toBe(200);
  const ran = await running;
  expect(ran.isError, textOf(ran)).toBe(false);
  expect(textOf(ran)).toContain('hello from mcp');
  const python = await editor.line((l) => l.request === 'ExecutePythonCode', 'the Python run');
  // The program wraps the code to catch its output; the code itself travels in base64.
  expect(JSON.stringify(python)).toContain(Buffer.from('print("hello from mcp")').toString('base64'));

  // Denied with a reason: nothing runs, the client reads why.
  const refused = client.callTool({ name: 'execute_cmd', arguments: { cmd: 'quit' } });
  const second = await nextAsk();
  asked.add(second);
  expect(await decide(second.payload as Line, 'deny', 'not now')).toBe(200);
  const denied = await refused;
  expect(denied.isError).toBe(true);
  expect(textOf(denied)).toBe('denied by the user: not now');
  expect(editor.seen.some((l) => l.request === 'ExecuteCommand')).toBe(false);

  // Read-only tools never ask.
  const quick = await client.callTool({ name: 'search_ue_skills', arguments: { query: 'light' } });
  expect(quick.isError).toBe(false);
  expect(program.lines.seen.filter((l) => l.event === 'mcp-approval-requested')).toHaveLength(2);

  // The audit log and the activity list name the client.
  const entries = await waitFor('audit lines', () => {
    const lines = auditLines().filter((e) => e.client === 'approving-agent');
    return lines.length >= 3 ? lines : undefined;
  });
  expect(entries.map((e) => [e.source, e.tool, e.decision, e.decidedBy, e.outcome])).toEqual([
    ['mcp', 'execute_python', 'allow_once', 'user', 'success'],
    ['mcp', 'execute_cmd', 'deny', 'user', 'denied'],
    ['mcp', 'search_ue_skills', 'allow', 'mode', 'success'],
  ]);
  expect(entries[1].reason).toBe('not now');
  const page = await browser.newPage();
  await page.goto(program.sidebar);
  const activity = await invokeOn<Array<Record<string, unknown>>>(page, 'get_mcp_activity');
  await page.close();
  const mine = activity.filter((a) => a.client === 'approving-agent');
  expect(mine.map((a) => [a.tool, a.state, a.outcome])).toEqual([
    ['execute_python', 'done', 'success'],
    ['execute_cmd', 'done', 'denied'],
    ['search_ue_skills', 'done', 'success'],
  ]);
  await client.close();
});

test('the MCP page shows the address, the token and the configurations; a port in use says so', async ({ page, context }) => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.goto(program.sidebar);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-entry-mcp').click();
  await expect(page.getByTestId('mcp-status')).toHaveAttribute('data-running', 'true');
  await expect(page.getByTestId('mcp-status')).toContainText(status.url);
  await expect(page.getByTestId('mcp-url')).toHaveText(status.url);
  const config = JSON.parse((await page.getByTestId('mcp-config-http').textContent())!);
  expect(config).toEqual({ mcpServers: { drovelith: { url: status.url, headers: { Authorization: `Bearer ${status.token}` } } } });
  expect(JSON.parse((await page.getByTestId('mcp-config-stdio').textContent())!)).toEqual({
    mcpServers: { drovelith: { command: 'drovelith', args: ['mcp-stdio'] } },
  });
  await page.getByTestId('mcp-config-http-copy').click();
  await expect(page.getByTestId('mcp-config-http-copy')).toHaveAttribute('data-copied', 'true');
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(JSON.stringify(config, null, 2));
  // The token shows only its end until asked.
  await expect(page.getByTestId('mcp-token')).not.toContainText(status.token);
  await page.getByTestId('mcp-token-show').click();
  await expect(page.getByTestId('mcp-token')).toHaveText(status.token);

  // A port another program holds: the page says so, and the endpoint comes back on its own port.
  const holder = createServer();
  await new Promise<void>((resolve) => holder.listen(0, '127.0.0.1', resolve));
  const taken = (holder.address() as AddressInfo).port;
  await page.getByTestId('mcp-port').fill(String(taken));
  await page.getByTestId('mcp-port-apply').click();
  await expect(page.getByTestId('mcp-status')).toHaveAttribute('data-running', 'false');
  await expect(page.getByTestId('mcp-status')).toContainText(String(taken));
  await new Promise((resolve) => holder.close(resolve));
  await page.getByTestId('mcp-port').fill(String(status.port));
  await page.getByTestId('mcp-port-apply').click();
  await expect(page.getByTestId('mcp-status')).toHaveAttribute('data-running', 'true');

  // A new token: the old one is refused from then on.
  const old = status.token;
  await page.getByTestId('mcp-token-regenerate').click();
  await expect(page.getByTestId('mcp-token')).not.toHaveText(old);
  status = await invokeOn<Status>(page, 'get_mcp_server_status');
  expect(status.token).not.toBe(old);
  await expect(page.getByTestId('mcp-token')).toHaveText(status.token);
  const ping = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {} } });
  const headers = (token: string) => ({ Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', Accept: 'application/json' });
  expect((await raw(status.port, 'POST', headers(old), ping)).status).toBe(401);
  expect((await raw(status.port, 'POST', headers(status.token), ping)).status).toBe(200);
});

test('an MCP call that waits shows its card in the sidebar, naming the client, and the list follows it', async ({ page }) => {
  await page.goto(program.sidebar);
  await expect(page.getByTestId('sidebar-app')).toBeVisible();
  const client = await connect(status.url, status.token, 'card-agent');
  const running = client.callTool({ name: 'execute_cmd', arguments: { cmd: 'stat fps' } });
  const card = page.getByTestId('mcp-approvals').getByTestId('approval-card');
  await expect(card).toBeVisible();
  await expect(card.getByTestId('approval-title')).toHaveText('card-agent wants to run execute_cmd');
  await expect(card.getByTestId('approval-code')).toContainText('stat fps');
  await card.getByTestId('approval-allow-once').click();
  const result = await running;
  expect(result.isError, textOf(result)).toBe(false);
  await expect(page.getByTestId('mcp-approvals')).toHaveCount(0);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-entry-mcp').click();
  const item = page.getByTestId('mcp-activity-item').first();
  await expect(item).toContainText('card-agent · execute_cmd');
  await expect(item).toHaveAttribute('data-outcome', 'success');
  await client.close();
});

// The relay started as a stdio client starts it, in the program's folders.
function stdioTransport(env: NodeJS.ProcessEnv): StdioClientTransport {
  return new StdioClientTransport({ command: PROGRAM!, args: ['mcp-stdio'], env: env as Record<string, string>, stderr: 'pipe' });
}

test('the stdio relay carries a client to the running program', async () => {
  const transport = stdioTransport(childEnv(folders));
  const stderr: string[] = [];
  transport.stderr?.on('data', (d: Buffer) => stderr.push(String(d)));
  const client = new Client({ name: 'stdio-agent', version: '0.9' });
  await client.connect(transport);
  expect(client.getServerVersion()?.name).toBe('drovelith');
  const { tools } = await client.listTools();
  expect(tools).toHaveLength(editorTools.length + 1);
  // Two calls at once: the relay does not hold one behind the other.
  const [found, ping] = await Promise.all([
    client.callTool({ name: 'search_node_templates', arguments: { query: 'print text' } }),
    client.ping(),
  ]);
  expect(found.isError).toBe(false);
  expect(textOf(found)).toContain('Print Text');
  expect(ping).toEqual({});
  await client.close();
  expect(stderr.join('')).toBe('');
});

test('the stdio relay says on standard error when the endpoint is off or the program is not running', async () => {
  // Off: the default settings.
  const off = makeFolders('drovelith-mcp-off-');
  const offRun = spawnSync(PROGRAM!, ['mcp-stdio'], { env: childEnv(off), input: '', encoding: 'utf8', timeout: 20_000 });
  expect(offRun.status).toBe(1);
  expect(offRun.stderr).toContain('the MCP server is off');

  // On, with a token, but nothing listens: each request gets an error answer, and the text says why.
  const idle = makeFolders('drovelith-mcp-idle-');
  const key = randomBytes(32);
  const nonce = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', key, nonce);
  const sealed = Buffer.concat([nonce, cipher.update('a'.repeat(64)), cipher.final(), cipher.getAuthTag()]).toString('base64');
  const folder = join(idle.config, 'cn.drovelith.desktop');
  mkdirSync(folder, { recursive: true });
  const port = await freePort();
  writeFileSync(join(folder, 'settings.json'), JSON.stringify({ mcpServer: { enabled: true, port } }));
  writeFileSync(join(folder, 'secrets.enc'), JSON.stringify({ version: 1, keys: { mcp_token: sealed } }));
  const transport = stdioTransport(childEnv(idle, { DROVELITH_SECRETS_KEY: key.toString('hex') }));
  const stderr: string[] = [];
  transport.stderr?.on('data', (d: Buffer) => stderr.push(String(d)));
  const client = new Client({ name: 'stdio-agent', version: '0.9' });
  await expect(client.connect(transport)).rejects.toThrow(/Drovelith is not running/);
  await client.close();
  expect(stderr.join('')).toContain(`Drovelith is not running (nothing answers at http://127.0.0.1:${port}/mcp)`);
});

test('with the editor gone a call is a tool error, not a protocol error', async () => {
  const client = await connect(status.url, status.token);
  editor.child.kill('SIGTERM');
  await editor.exited;
  await program.lines.line((l) => l.event === 'ue-connection-changed' && (l.payload as Line)?.connected === false, 'the editor gone');
  const result = await client.callTool({ name: 'search_node_templates', arguments: { query: 'print' } });
  expect(result.isError).toBe(true);
  expect(textOf(result)).toContain('Unreal Editor 未连接');
  const context = await client.callTool({ name: 'get_editor_context', arguments: {} });
  expect(context.isError).toBe(false);
  expect(JSON.parse(textOf(context))).toMatchObject({ connected: false, editorMode: 'unknown' });
  await client.close();
});
