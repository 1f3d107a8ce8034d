// A stand-in for the shell's host side, injected into every page of a browser context before the
// page's own scripts run.
//
// In the page it installs `window.__DROVELITH_HOST__` (label from the document name); every message
// the page posts comes here through a binding. Here a table of command handlers answers the page's
// commands and every call is logged. Shell commands ("plugin:...") go through the same grant table
// as the real shell and are refused otherwise; event subscriptions are kept per page, so `emit`
// reaches only pages that listen, and `plugin:event|emit` from a page reaches every listening page.
// All of it runs on the test's event loop; handlers may be async.
import type { BrowserContext, Page } from '@playwright/test';
import { isAllowed } from './grants';

export interface Call {
  window: string;
  cmd: string;
  args: Record<string, unknown>;
}

export interface HandlerContext {
  window: string;
  page: Page;
  // A channel argument ("__CHANNEL__:ID") as something to send messages on.
  channel(arg: unknown): { send(message: unknown): Promise<void> };
}

// Returns the command's value; a thrown Error or string becomes the command's error text.
export type Handler = (args: Record<string, unknown>, ctx: HandlerContext) => unknown;

// A call held open until the test answers it.
export interface Held {
  readonly called: Promise<Call>;
  resolve(value: unknown): void;
  reject(error: string): void;
}

const DEFAULT_HANDLERS: Record<string, Handler> = {
  get_analytics_enabled: () => false,
  get_appearance_config: () => ({ theme: 'dark', language: 'system', fontFamily: 'system', fontSize: 14 }),
  get_ue_connection_status: () => ({ connected: false, version: null, projectName: null }),
  // The update window is shown only once an update was found, so its page finds one by default.
  check_for_update: () => ({ available: true, version: '0.2.0', currentVersion: '0.1.0', body: null }),
};

function labelOf(page: Page): string {
  const m = /\/([a-z]+)\.html(?:[?#].*)?$/.exec(page.url());
  return m ? m[1] : '';
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// Runs in the page before any of its scripts.
function installInPage(): void {
  const m = /\/([a-z]+)\.html$/.exec(location.pathname);
  const host = {
    label: m ? m[1] : '',
    receive: null as ((message: string | object) => void) | null,
    post(text: string) {
      (window as unknown as { __fakeHostPost(t: string): Promise<void> }).__fakeHostPost(text);
    },
  };
  Object.defineProperty(window, '__DROVELITH_HOST__', { value: host, configurable: false, writable: false });
  (window as unknown as { __fakeHostDeliver(m: string): void }).__fakeHostDeliver = (message: string) =>
    host.receive?.(message);
}

export class FakeHost {
  readonly calls: Call[] = [];
  readonly emitted: Array<{ window: string; event: string; payload: unknown }> = [];
  private readonly handlers = new Map<string, Handler>(Object.entries(DEFAULT_HANDLERS));
  private readonly held = new Map<string, Array<(call: Call) => Promise<unknown>>>();
  private readonly listening = new Map<Page, Set<string>>();
  private readonly waiters: Array<{ cmd: string; resolve: (c: Call) => void }> = [];
  private readonly answeredCount = new Map<string, number>();
  private readonly answerWaiters: Array<{ cmd: string; resolve: () => void }> = [];

  private constructor(readonly context: BrowserContext) {}

  static async attach(context: BrowserContext, handlers: Record<string, Handler> = {}): Promise<FakeHost> {
    const host = new FakeHost(context);
    for (const [cmd, h] of Object.entries(handlers)) host.handle(cmd, h);
    await context.exposeBinding('__fakeHostPost', ({ page }, text: string) => host.onPost(page, text));
    await context.addInitScript(installInPage);
    return host;
  }

  // Sets the handler of `cmd` (an application command, or a granted shell command).
  handle(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  // Holds the next call of `cmd` open until the test answers it.
  hold(cmd: string): Held {
    let resolveCalled!: (c: Call) => void;
    let answer!: { ok: true; value: unknown } | { ok: false; error: string };
    let release!: () => void;
    const released = new Promise<void>((r) => (release = r));
    const called = new Promise<Call>((r) => (resolveCalled = r));
    const queue = this.held.get(cmd) ?? [];
    queue.push(async (call) => {
      resolveCalled(call);
      await released;
      if (answer.ok) return answer.value;
      throw new Error(answer.error);
    });
    this.held.set(cmd, queue);
    return {
      called,
      resolve: (value) => {
        answer = { ok: true, value };
        release();
      },
      reject: (error) => {
        answer = { ok: false, error };
        release();
      },
    };
  }

  // Resolves with the first call of `cmd` (one already logged counts).
  waitForCall(cmd: string): Promise<Call> {
    const done = this.calls.find((c) => c.cmd === cmd);
    if (done) return Promise.resolve(done);
    return new Promise((resolve) => this.waiters.push({ cmd, resolve }));
  }

  // Resolves once a reply to a call of `cmd` from `page`'s window has been handed to the page and the page has run
  // everything that reply set off (one macrotask turn of the page after the delivery). With `turn` false it resolves
  // right after the delivery, when only what the reply's promise chain ran has run: for pages on a paused clock.
  async answered(cmd: string, page: Page, { turn = true }: { turn?: boolean } = {}): Promise<void> {
    const key = `${labelOf(page)} ${cmd}`;
    if (!this.answeredCount.get(key)) {
      await new Promise<void>((resolve) => this.answerWaiters.push({ cmd: key, resolve }));
    }
    if (turn) await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  // Sends a back-end event to every page that listens to it.
  async emit(event: string, payload: unknown = null): Promise<void> {
    const targets = [...this.listening].filter(([page, names]) => names.has(event) && !page.isClosed());
    await Promise.all(targets.map(([page]) => this.deliver(page, { kind: 'event', event, payload })));
  }

  // Sends a window event ("window:moved", ...) to the page of window `label` only, if it listens.
  async windowEvent(label: string, event: string, payload: unknown = null): Promise<void> {
    const targets = [...this.listening].filter(
      ([page, names]) => labelOf(page) === label && names.has(event) && !page.isClosed(),
    );
    await Promise.all(targets.map(([page]) => this.deliver(page, { kind: 'event', event, payload })));
  }

  // Whether the page of window `label` has subscribed to `event`.
  isListening(label: string, event: string): boolean {
    return [...this.listening].some(([page, names]) => labelOf(page) === label && names.has(event));
  }

  private async deliver(page: Page, message: object): Promise<void> {
    if (page.isClosed()) return;
    await page
      .evaluate((m) => (window as unknown as { __fakeHostDeliver(m: string): void }).__fakeHostDeliver(m), JSON.stringify(message))
      .catch(() => {
        // The page navigated or closed meanwhile: like the real host, drop the message.
      });
  }

  private async onPost(page: Page, text: string): Promise<void> {
    const msg = JSON.parse(text) as { kind: string; id: number; cmd: string; args?: Record<string, unknown> };
    if (msg.kind !== 'invoke') return;
    const call: Call = { window: labelOf(page), cmd: msg.cmd, args: msg.args ?? {} };
    this.calls.push(call);
    for (let i = this.waiters.length - 1; i >= 0; i--) {
      if (this.waiters[i].cmd === call.cmd) {
        this.waiters[i].resolve(call);
        this.waiters.splice(i, 1);
      }
    }
    let reply: object;
    try {
      reply = { kind: 'reply', id: msg.id, ok: true, value: (await this.run(page, call)) ?? null };
    } catch (e) {
      reply = { kind: 'reply', id: msg.id, ok: false, error: errorText(e) };
    }
    await this.deliver(page, reply);
    const key = `${call.window} ${call.cmd}`;
    this.answeredCount.set(key, (this.answeredCount.get(key) ?? 0) + 1);
    for (let i = this.answerWaiters.length - 1; i >= 0; i--) {
      if (this.answerWaiters[i].cmd === key) {
        this.answerWaiters[i].resolve();
        this.answerWaiters.splice(i, 1);
      }
    }
  }

  private async run(page: Page, call: Call): Promise<unknown> {
    if (!isAllowed(call.window, call.cmd, call.args)) {
      throw new Error(`${call.cmd} not allowed for window "${call.window}"`);
    }
    const names = this.listening.get(page) ?? new Set<string>();
    this.listening.set(page, names);
    switch (call.cmd) {
      case 'plugin:event|listen':
        names.add(String(call.args.event));
        return null;
      case 'plugin:event|unlisten':
        names.delete(String(call.args.event));
        return null;
      case 'plugin:event|emit':
        this.emitted.push({ window: call.window, event: String(call.args.event), payload: call.args.payload });
        await this.emit(String(call.args.event), call.args.payload ?? null);
        return null;
    }
    const queue = this.held.get(call.cmd);
    if (queue && queue.length > 0) return queue.shift()!(call);
    const handler = this.handlers.get(call.cmd);
    if (handler) {
      return handler(call.args, {
        window: call.window,
        page,
        channel: (arg) => {
          const m = /^__CHANNEL__:(\d+)$/.exec(String(arg));
          if (!m) throw new Error(`not a channel: ${String(arg)}`);
          const id = Number(m[1]);
          return { send: (message) => this.deliver(page, { kind: 'channel', id, message }) };
        },
      });
    }
    // A granted shell command without a handler is carried out and answers nothing.
    if (call.cmd.startsWith('plugin:')) return null;
    throw new Error(`Unknown command: ${call.cmd}`);
  }
}
