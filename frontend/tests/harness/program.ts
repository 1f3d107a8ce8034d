// The real program as the browser suites start it: headless (its pages served by the browser back
// end on loopback) in a private set of folders, its JSON lines on standard output read as they
// come. Needs DROVELITH_PROGRAM, the built program.
import { spawn, type ChildProcess } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export const PROGRAM = process.env.DROVELITH_PROGRAM;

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

