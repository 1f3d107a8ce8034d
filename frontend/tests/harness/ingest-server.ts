// A loopback crash-report ingest: accepts envelopes on /api/<project>/envelope/ and keeps them for
// the test to read. Pages reach it because the test routes the configured crash-report host here
// (see routeCrashReports): no report ever leaves the machine.
import { createServer } from 'node:http';
import type { BrowserContext } from '@playwright/test';

export interface EnvelopeItem {
  type: string;
  payload: any; // eslint-disable-line @typescript-eslint/no-explicit-any
}

export interface Envelope {
  project: string;
  header: Record<string, unknown>;
  items: EnvelopeItem[];
}

// Splits an envelope: a header line, then pairs of item-header and payload lines.
export function parseEnvelope(text: string): { header: Record<string, unknown>; items: EnvelopeItem[] } {
  const lines = text.split('\n');
  const header = JSON.parse(lines[0]);
  const items: EnvelopeItem[] = [];
  for (let i = 1; i + 1 < lines.length; i += 2) {
    if (!lines[i]) break;
    const itemHeader = JSON.parse(lines[i]);
    let payload: unknown = lines[i + 1];
    try {
      payload = JSON.parse(lines[i + 1]);
    } catch {
      // attachments are not JSON; keep the text
    }
    items.push({ type: itemHeader.type, payload });
  }
  return { header, items };
}

const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-headers': '*',
  'access-control-allow-methods': 'POST, OPTIONS',
};

export class IngestServer {
  readonly envelopes: Envelope[] = [];
  private waiters: Array<{ test: (e: Envelope) => boolean; resolve: (e: Envelope) => void }> = [];

  private constructor(
    readonly origin: string,
    private readonly closeFn: () => Promise<void>,
  ) {}

  static async start(): Promise<IngestServer> {
    let self: IngestServer | null = null;
    const server = createServer((req, res) => {
      if (req.method === 'OPTIONS') {
        res.writeHead(204, CORS).end();
        return;
      }
      const m = /^\/api\/(\d+)\/envelope\/?/.exec(req.url ?? '');
      if (req.method !== 'POST' || !m) {
        res.writeHead(404, CORS).end();
        return;
      }
      const chunks: Buffer[] = [];
      req.on('data', (c: Buffer) => chunks.push(c));
      req.on('end', () => {
        const { header, items } = parseEnvelope(Buffer.concat(chunks).toString('utf8'));
        self!.add({ project: m[1], header, items });
        res.writeHead(200, { ...CORS, 'content-type': 'application/json' }).end('{}');
      });
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    const port = (server.address() as { port: number }).port;
    self = new IngestServer(`http://127.0.0.1:${port}`, () => new Promise((r) => server.close(() => r())));
    return self;
  }

  private add(e: Envelope): void {
    this.envelopes.push(e);
    this.waiters = this.waiters.filter((w) => {
      if (!w.test(e)) return true;
      w.resolve(e);
      return false;
    });
  }

  // Error events received so far.
  events(): any[] { // eslint-disable-line @typescript-eslint/no-explicit-any
    return this.envelopes.flatMap((e) => e.items.filter((i) => i.type === 'event').map((i) => i.payload));
  }

  // Resolves with the first envelope (already received or later) that passes `test`.
  waitFor(test: (e: Envelope) => boolean): Promise<Envelope> {
    const found = this.envelopes.find(test);
    if (found) return Promise.resolve(found);
    return new Promise((resolve) => this.waiters.push({ test, resolve }));
  }

  // Resolves with the first error event whose exception text contains `text`.
  waitForError(text: string): Promise<any> { // eslint-disable-line @typescript-eslint/no-explicit-any
    const has = (e: Envelope) =>
      e.items.some((i) => i.type === 'event' && JSON.stringify(i.payload.exception ?? '').includes(text));
    return this.waitFor(has).then((e) => e.items.find((i) => i.type === 'event')!.payload);
  }

  close(): Promise<void> {
    return this.closeFn();
  }
}

// Routes every request of `context` to the crash-report host `reportOrigin` into the loopback
// ingest, so the pages' reports arrive there unchanged.
export async function routeCrashReports(context: BrowserContext, reportOrigin: string, ingest: IngestServer): Promise<void> {
  await context.route(`${reportOrigin}/**`, async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    const res = await fetch(`${ingest.origin}${url.pathname}${url.search}`, {
      method: req.method(),
      headers: { 'content-type': req.headers()['content-type'] ?? 'text/plain' },
      body: req.method() === 'POST' ? new Uint8Array(req.postDataBuffer() ?? Buffer.alloc(0)) : undefined,
    });
    await route.fulfill({
      status: res.status,
      headers: Object.fromEntries(res.headers.entries()),
      body: Buffer.from(await res.arrayBuffer()),
    });
  });
}
