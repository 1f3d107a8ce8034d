// The page side of the shell's message bridge.
//
// The shell injects one object, `window.__DROVELITH_HOST__`, into every page before the page's own
// scripts run. The page sends JSON texts through `post` and receives JSON texts through the
// `receive` function it installs:
//   page to host  {"kind":"invoke","id":N,"cmd":NAME,"args":{...}}   (a channel argument is "__CHANNEL__:ID")
//   host to page  {"kind":"reply","id":N,"ok":true,"value":...} | {"kind":"reply","id":N,"ok":false,"error":TEXT}
//                 {"kind":"event","event":NAME,"payload":...}
//                 {"kind":"channel","id":ID,"message":...}
// Nothing else in the pages touches the host object; everything goes through this folder. This
// module imports nothing, so that the command table (commands.ts) and the typed `invoke` (core.ts)
// can both build on it without importing each other.
// Pages are single-threaded: every function here runs on the page's script thread.

export interface HostObject {
  // The label of the window this page is shown in ("sidebar", "floatingball", "updater").
  readonly label?: string;
  // Hands one JSON message to the host.
  post(message: string): void;
  // Set by the page; the host calls it with one JSON message (text or already-parsed object).
  receive: ((message: string | object) => void) | null;
}

declare global {
  interface Window {
    __DROVELITH_HOST__?: HostObject;
  }
}

type Pending = { resolve: (value: unknown) => void; reject: (error: unknown) => void };

type EventSink = (event: string, payload: unknown) => void;

interface Bridge {
  host: HostObject;
  nextId: number;
  pending: Map<number, Pending>;
  channels: Map<number, (message: unknown) => void>;
}

let bridge: Bridge | null = null;
let eventSink: EventSink | null = null;

// Text of the failure when the page runs outside the shell (a plain browser tab).
export const NO_HOST_ERROR = 'shell host not available';

function connect(): Bridge | null {
  if (bridge) return bridge;
  const host = typeof window !== 'undefined' ? window.__DROVELITH_HOST__ : undefined;
  if (!host) return null;
  const b: Bridge = { host, nextId: 1, pending: new Map(), channels: new Map() };
  host.receive = (raw) => dispatch(b, raw);
  bridge = b;
  return b;
}

function dispatch(b: Bridge, raw: string | object): void {
  let msg: Record<string, unknown>;
  try {
    msg = (typeof raw === 'string' ? JSON.parse(raw) : raw) as Record<string, unknown>;
  } catch {
    console.error('[shell] Dropped a host message that is not JSON');
    return;
  }
  switch (msg.kind) {
    case 'reply': {
      const p = b.pending.get(msg.id as number);
      if (!p) return; // a reply to nothing: the host answered twice or the id is foreign
      b.pending.delete(msg.id as number);
      if (msg.ok === true) p.resolve(msg.value ?? null);
      else p.reject(typeof msg.error === 'string' ? msg.error : String(msg.error));
      return;
    }
    case 'event':
      eventSink?.(String(msg.event), msg.payload ?? null);
      return;
    case 'channel': {
      const handler = b.channels.get(msg.id as number);
      handler?.(msg.message ?? null);
      return;
    }
    default:
      console.error('[shell] Dropped a host message of unknown kind');
  }
}

// Whether the page runs inside the shell.
export function isShellHost(): boolean {
  return connect() !== null;
}

// The label of the page's own window: the host's word, else the document's name
// ("/sidebar.html" is shown in the window "sidebar").
export function currentLabel(): string {
  const b = connect();
  if (b?.host.label) return b.host.label;
  const m = /\/([a-z]+)\.html$/.exec(typeof location !== 'undefined' ? location.pathname : '');
  return m ? m[1] : '';
}

// A one-way stream from the back end to the page, passed to a command as an argument.
// The host sends {"kind":"channel","id":ID,"message":...}; each message goes to `onmessage`.
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}) {
    const b = connect();
    this.id = b ? b.nextId++ : 0;
    this.onmessage = onmessage;
    b?.channels.set(this.id, (m) => this.onmessage(m as T));
  }

  // Stops delivery; messages that arrive later are dropped.
  close(): void {
    bridge?.channels.delete(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

// Posts one command to the host. Resolves with its JSON value (null when it has none); rejects
// with the back end's error text (a string), also when the shell refused the call.
export function send(cmd: string, args: object): Promise<unknown> {
  const b = connect();
  if (!b) return Promise.reject(NO_HOST_ERROR);
  const id = b.nextId++;
  return new Promise<unknown>((resolve, reject) => {
    b.pending.set(id, { resolve, reject });
    try {
      b.host.post(JSON.stringify({ kind: 'invoke', id, cmd, args }));
    } catch (e) {
      b.pending.delete(id);
      reject(e instanceof Error ? e.message : String(e));
    }
  });
}

// Installs the one receiver of event messages (event.ts owns it).
export function setEventSink(sink: EventSink): void {
  eventSink = sink;
}

// Forgets the bridge so that a test can install a new host object. Test use only.
export function resetBridgeForTests(): void {
  if (bridge) bridge.host.receive = null;
  bridge = null;
}
