// A loopback stand-in for the copilot service: POST /copilot answers an "agent/run" envelope with
// a scripted AG-UI event stream ("data:" lines of JSON events), "info" and "agent/connect" as the
// service does; /copilot/info and /copilot/cancel answer their fixed bodies. Requests are kept for
// the test to read. CORS is open, as the chat page calls it from the shell's origin.
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';

export type AgUiEvent = { type: string; [field: string]: unknown };
export type RunScript = (body: any) => AgUiEvent[]; // eslint-disable-line @typescript-eslint/no-explicit-any

// A run whose stream the test writes: its first events, then more, then the end.
export interface HeldRun {
  readonly started: Promise<{ body: any }>; // eslint-disable-line @typescript-eslint/no-explicit-any
  send(events: AgUiEvent[]): void;
  end(events?: AgUiEvent[]): void;
  // Resolves when the page stopped reading (closed the connection).
  readonly closed: Promise<void>;
}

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
  readonly requests: Array<{ path: string; url: string; body: any; headers: Record<string, string | string[] | undefined> }> = []; // eslint-disable-line @typescript-eslint/no-explicit-any
  script: RunScript = textRun('Hello from the mock copilot.');
  cancelled = 0;
  // The answer of /copilot/cancel.
  cancelAnswer: unknown = { success: false, message: 'No active stream to cancel' };
  // Answer of the "info" method.
  info: unknown = INFO;
  private readonly heldRuns: Array<(body: unknown, res: ServerResponse) => void> = [];

  // The next "agent/run" stays open until the test ends it.
  holdRun(): HeldRun {
    let start!: (v: { body: any }) => void; // eslint-disable-line @typescript-eslint/no-explicit-any
    let closedResolve!: () => void;
    const started = new Promise<{ body: any }>((r) => (start = r)); // eslint-disable-line @typescript-eslint/no-explicit-any
    const closed = new Promise<void>((r) => (closedResolve = r));
    let response: ServerResponse | null = null;
    const pending: AgUiEvent[][] = [];
    let ended: AgUiEvent[] | null = null;
    const write = (events: AgUiEvent[]) => events.forEach((e) => response!.write(`data: ${JSON.stringify(e)}\n\n`));
    this.heldRuns.push((body, res) => {
      response = res;
      res.on('close', closedResolve);
      pending.forEach(write);
      if (ended) {
        write(ended);
        res.end();
      }
      start({ body });
    });
    return {
      started,
      closed,
      send: (events) => (response ? write(events) : pending.push(events)),
      end: (events = []) => {
        if (!response) return void (ended = events);
        write(events);
        response.end();
      },
    };
  }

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
    this.requests.push({ path, url: req.url ?? '/', body, headers: req.headers });
    const json = (status: number, value: unknown) =>
      res.writeHead(status, { ...CORS, 'content-type': 'application/json' }).end(JSON.stringify(value));
    if (path === '/copilot/info') return void json(200, this.info);
    if (path === '/copilot/cancel') {
      this.cancelled++;
      return void json(200, this.cancelAnswer);
    }
    if (path !== '/copilot' || req.method !== 'POST') return void res.writeHead(404, CORS).end();
    if (body?.method === 'info') return void json(200, this.info);
    if (body?.method === 'agent/connect') return void json(200, { success: true, agentId: 'default' });
    if (body?.method !== undefined && body.method !== 'agent/run') {
      return void res.writeHead(400, CORS).end(`Unknown method: ${body.method}`);
    }
    const run = body?.method === 'agent/run' ? body.body : body;
    res.writeHead(200, { ...CORS, 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    const held = this.heldRuns.shift();
    if (held) return void held(run, res);
    for (const event of this.script(run)) res.write(`data: ${JSON.stringify(event)}\n\n`);
    res.end();
  }

  close(): Promise<void> {
    return this.closeFn();
  }
}
