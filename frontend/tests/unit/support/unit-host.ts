// A host object for unit tests in jsdom: answers commands from a table (a function, or a value),
// can hold a call until the test answers it, logs every call, and delivers events to the page.
// Unlike the browser harness it runs inside the page, so answers arrive as microtasks.
import { resetBridgeForTests, type HostObject } from '../../../src/shell/bridge';

export interface UnitCall {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export class UnitHost {
  readonly calls: UnitCall[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly holding = new Set<string>();
  private readonly held: UnitCall[] = [];
  private readonly host: HostObject;

  constructor(answers: Record<string, Answer> = {}) {
    for (const [k, v] of Object.entries(answers)) this.answers.set(k, v);
    this.host = { label: 'sidebar', post: (m) => this.onPost(JSON.parse(m) as UnitCall & { kind: string }), receive: null };
    resetBridgeForTests();
    window.__DROVELITH_HOST__ = this.host;
  }

  answer(cmd: string, value: Answer): this {
    this.answers.set(cmd, value);
    return this;
  }

  // Keeps every later call of `cmd` open until `release` answers it.
  hold(cmd: string): void {
    this.holding.add(cmd);
  }

  release(cmd: string, reply: { value: unknown } | { error: string }): void {
    const i = this.held.findIndex((c) => c.cmd === cmd);
    if (i < 0) throw new Error(`no held call of ${cmd}`);
    const [call] = this.held.splice(i, 1);
    this.reply(call.id, 'value' in reply ? { ok: true, value: reply.value } : { ok: false, error: reply.error });
  }

  emit(event: string, payload: unknown): void {
    this.host.receive?.({ kind: 'event', event, payload });
  }

  callsOf(cmd: string): UnitCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:event|'));
  }

  dispose(): void {
    resetBridgeForTests();
    delete window.__DROVELITH_HOST__;
  }

  private onPost(msg: UnitCall & { kind: string }): void {
    if (msg.kind !== 'invoke') return;
    const call = { id: msg.id, cmd: msg.cmd, args: msg.args ?? {} };
    this.calls.push(call);
    if (this.holding.has(call.cmd)) {
      this.held.push(call);
      return;
    }
    queueMicrotask(() => {
      if (call.cmd.startsWith('plugin:')) return this.reply(call.id, { ok: true, value: null });
      if (!this.answers.has(call.cmd)) return this.reply(call.id, { ok: false, error: `Unknown command: ${call.cmd}` });
      const a = this.answers.get(call.cmd);
      try {
        const value = typeof a === 'function' ? (a as (args: Record<string, unknown>) => unknown)(call.args) : a;
        this.reply(call.id, { ok: true, value: value ?? null });
      } catch (e) {
        this.reply(call.id, { ok: false, error: e instanceof Error ? e.message : String(e) });
      }
    });
  }

  private reply(id: number, body: object): void {
    this.host.receive?.({ kind: 'reply', id, ...body });
  }
}

// Lets every queued answer and its follow-ups run.
export const settle = () => new Promise((r) => setTimeout(r, 0));
