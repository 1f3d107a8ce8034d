// The real program for browser journeys: started headless (its pages served by the browser back
// end on loopback) in a private set of folders, with its JSON-lines standard output kept so that
// tests wait on lines, never on time; editor-sim likewise. Needs DROVELITH_PROGRAM (the built
// program) and, for the editor, DROVELITH_EDITOR_SIM.
import { spawn, type ChildProcess } from 'node:child_process';
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import type { Page } from '@playwright/test';

export const PROGRAM = process.env.DROVELITH_PROGRAM;
export const EDITOR_SIM = process.env.DROVELITH_EDITOR_SIM;

export type Line = Record<string, unknown>;

// A started child whose standard output is JSON lines among other text; every line is kept, and
// waits are on lines, never on time.
export class Lines {
  readonly seen: Line[] = [];
  private waiters: Array<{ match: (l: Line) => boolean; resolve: (l: Line) => void }> = [];
  readonly stderr: string[] = [];
  readonly exited: Promise<number | null>;

  constructor(readonly child: ChildProcess, name: string) {
    createInterface({ input: child.stdout! }).on('line', (text) => {
      let line: Line;
      try {
        line = JSON.parse(text) as Line;
      } catch {
        return;
      }
      if (typeof line !== 'object' || line === null) return;
      this.seen.push(line);
      this.waiters = this.waiters.filter((w) => (w.match(line) ? (w.resolve(line), false) : true));
    });
    createInterface({ input: child.stderr! }).on('line', (text) => this.stderr.push(text));
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ? 128 : code)));
    void this.exited.then(() => {
      for (const w of this.waiters) w.resolve({ __exited: name });
      this.waiters = [];
    });
  }

  // The first line (already seen or still to come) that `match` accepts.
  async line(match: (l: Line) => boolean, what: string): Promise<Line> {
    const found = this.seen.find(match) ?? (await new Promise<Line>((resolve) => this.waiters.push({ match, resolve })));
    if ('__exited' in found) throw new Error(`${found.__exited} ended before ${what}:\n${this.stderr.slice(-20).join('\n')}`);
    return found;
  }
}

export interface Folders {
  root: string;
  config: string;
  data: string;
}

export function makeFolders(prefix: string): Folders {
  const root = mkdtempSync(join(tmpdir(), prefix));
  mkdirSync(join(root, 'home'));
  return { root, config: join(root, 'config'), data: join(root, 'data') };
}

export function childEnv(folders: Folders, extra: NodeJS.ProcessEnv = {}): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = {
    ...extra,
    HOME: join(folders.root, 'home'),
    XDG_CONFIG_HOME: folders.config,
    XDG_DATA_HOME: folders.data,
    XDG_RUNTIME_DIR: folders.root,
    PATH: '/usr/bin:/bin',
  };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS']) {
    if (process.env[name]) env[name] = process.env[name];
  }
  return env;
}

export interface Program {
  lines: Lines;
  sidebar: string;
  stop(): Promise<number | null>;
}

// Starts the program (no DISPLAY: the pages go to the browser back end) and waits for its pages'
// addresses and its editor pipe.
export async function startProgram(folders: Folders, extra: NodeJS.ProcessEnv = {}): Promise<Program> {
  const child = spawn(PROGRAM!, [], { cwd: folders.root, env: childEnv(folders, extra), stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = new Lines(child, 'the program');
  const start = (await lines.line((l) => 'pages' in l, 'serving its pages')) as { pages: { sidebar: string } };
  await lines.line((l) => l.event === 'ipc-server-status' && (l.payload as Line)?.started === true, 'opening the editor pipe');
  return {
    lines,
    sidebar: start.pages.sidebar,
    async stop() {
      child.kill('SIGTERM');
      return lines.exited;
    },
  };
}

// One command of the program, sent from `page` through the shell's bridge exactly as the page's
// own code sends it; the page's receiver keeps every other message.
export function invokeOn<T = unknown>(page: Page, cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return page.evaluate(
    ({ cmd, args }) =>
      new Promise<T>((resolve, reject) => {
        const host = window.__DROVELITH_HOST__!;
        const pageReceive = host.receive;
        const id = 1_000_000_000 + Math.floor(Math.random() * 1_000_000);
        host.receive = (raw) => {
          const msg = (typeof raw === 'string' ? JSON.parse(raw) : raw) as { kind?: string; id?: number; ok?: boolean; value?: T; error?: string };
          if (msg.kind !== 'reply' || msg.id !== id) return pageReceive?.(raw);
          host.receive = pageReceive;
          if (msg.ok) resolve(msg.value as T);
          else reject(new Error(String(msg.error)));
        };
        host.post(JSON.stringify({ kind: 'invoke', id, cmd, args }));
      }),
    { cmd, args },
  );
}

// One chunk of an OpenAI-style chat-completion stream.
export const completionChunk = (delta: object, finish: string | null = null) =>
  `data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', created: 1, model: 'e2e-model', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;

export interface LoopbackProvider {
  // The service's base address, ending in "/v1".
  baseUrl: string;
  close(): Promise<void>;
}

// A scripted provider on 127.0.0.1 that answers every request with `answer`.
export async function startProvider(answer: (req: IncomingMessage, res: ServerResponse) => Promise<void>): Promise<LoopbackProvider> {
  const server = createServer((req, res) => void answer(req, res));
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    baseUrl: `http://127.0.0.1:${(server.address() as AddressInfo).port}/v1`,
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
