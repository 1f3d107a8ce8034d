// A loopback stand-in for the copilot service: POST /copilot answers an "agent/run" envelope with
// a scripted AG-UI event stream ("data:" lines of JSON events), "info" and "agent/connect" as the
// service does; /copilot/info and /copilot/cancel answer their fixed bodies. Requests are kept for
// the test to read. CORS is open, as the chat page calls it from the shell's origin.
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';

export type AgUiEvent = { type: string; [field: string]: unknown };
export type RunScript = (body: any) => AgUiEvent[]; // eslint-disable-line @typescript-eslint/no-explicit-any

const INFO = {
  agents: { default: { description: 'Drovelith AI - Your Unreal Engine Blueprint development assistant.' } },
};

const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-headers': '*',
  'access-control-allow-methods': 'GET, POST, OPTIONS',
};

// A run that answers with one text message.
export function textRun(text: string): RunScript {
  return (body) => [
    { type: 'RUN_STARTED', threadId: body?.threadId ?? 'thread-1', runId: 'run-1' },
    { type: 'TEXT_MESSAGE_START', messageId: 'msg-1', role: 'assistant' },
    { type: 'TEXT_MESSAGE_CONTENT', messageId: 'msg-1', delta: text },
    { type: 'TEXT_MESSAGE_END', messageId: 'msg-1' },
    { type: 'RUN_FINISHED', threadId: body?.threadId ?? 'thread-1', runId: 'run-1' },
  ];
}

export class MockCopilot {
  readonly requests: Array<{ path: string; body: unknown }> = [];
  script: RunScript = textRun('Hello from the mock copilot.');
  cancelled = 0;

  private constructor(
    readonly port: number,
    private readonly closeFn: () => Promise<void>,
  ) {}

  get origin(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  static async start(): Promise<MockCopilot> {
    let self: MockCopilot | null = null;
    const server = createServer((req, res) => void self!.serve(req, res));
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    const port = (server.address() as { port: number }).port;
    self = new MockCopilot(port, () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }));
    return self;
  }

  private async serve(req: IncomingMessage, res: ServerResponse): Promise<void> {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, CORS).end();
      return;
    }
    const chunks: Buffer[] = [];
    for await (const c of req) chunks.push(c as Buffer);
    const text = Buffer.concat(chunks).toString('utf8');
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    let body: any = null; // eslint-disable-line @typescript-eslint/no-explicit-any
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      res.writeHead(400, CORS).end(`Invalid JSON: ${text.slice(0, 40)}`);
      return;
    }
    this.requests.push({ path, body });
    const json = (status: number, value: unknown) =>
      res.writeHead(status, { ...CORS, 'content-type': 'application/json' }).end(JSON.stringify(value));
    if (path === '/copilot/info') return void json(200, INFO);
    if (path === '/copilot/cancel') {
      this.cancelled++;
      return void json(200, { success: false, message: 'No active stream to cancel' });
    }
    if (path !== '/copilot' || req.method !== 'POST') return void res.writeHead(404, CORS).end();
    if (body?.method === 'info') return void json(200, INFO);
    if (body?.method === 'agent/connect') return void json(200, { success: true, agentId: 'default' });
    if (body?.method !== undefined && body.method !== 'agent/run') {
      return void res.writeHead(400, CORS).end(`Unknown method: ${body.method}`);
    }
    const run = body?.method === 'agent/run' ? body.body : body;
    res.writeHead(200, { ...CORS, 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    for (const event of this.script(run)) res.write(`data: ${JSON.stringify(event)}\n\n`);
    res.end();
  }

  close(): Promise<void> {
    return this.closeFn();
  }
}
