// The page side of the host message contract, against a host object that records what it is sent.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { Channel, invoke, listen, getCurrentWindow, NO_HOST_ERROR } from '../../src/shell';
import { resetBridgeForTests, type HostObject } from '../../src/shell/bridge';
import { downloadAndInstallUpdate, type DownloadEvent } from '../../src/shell/updater';

interface Sent {
  kind: string;
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

let sent: Sent[];
let host: HostObject;

function reply(id: number, body: Record<string, unknown>): void {
  host.receive!(JSON.stringify({ kind: 'reply', id, ...body }));
}

// Answers every call that the test does not answer itself with ok/null.
async function settle(): Promise<void> {
  await Promise.resolve();
}

beforeEach(() => {
  sent = [];
  host = { label: 'sidebar', post: (m) => sent.push(JSON.parse(m)), receive: null };
  window.__DROVELITH_HOST__ = host;
});

afterEach(() => {
  resetBridgeForTests();
  delete window.__DROVELITH_HOST__;
});

describe('invoke', () => {
  it('sends the invoke message and resolves with the value of the matching reply', async () => {
    const a = invoke('get_appearance_config');
    const b = invoke('plugin:window|outer_position', { label: 'sidebar' });
    expect(sent).toEqual([
      { kind: 'invoke', id: sent[0].id, cmd: 'get_appearance_config', args: {} },
      { kind: 'invoke', id: sent[1].id, cmd: 'plugin:window|outer_position', args: { label: 'sidebar' } },
    ]);
    expect(sent[0].id).not.toBe(sent[1].id);
    const appearance = { theme: 'dark', language: 'en', fontFamily: 'system', fontSize: 14 };
    reply(sent[1].id, { ok: true, value: { x: 10, y: 20 } });
    reply(sent[0].id, { ok: true, value: appearance });
    await expect(b).resolves.toEqual({ x: 10, y: 20 });
    await expect(a).resolves.toEqual(appearance);
  });

  it('rejects with the error text, and a missing value resolves as null', async () => {
    const failing = invoke('plugin:window|show', { label: 'sidebar' });
    const empty = invoke('plugin:window|set_focus', { label: 'sidebar' });
    reply(sent[0].id, { ok: false, error: 'Window not found: sidebar' });
    reply(sent[1].id, { ok: true });
    await expect(failing).rejects.toBe('Window not found: sidebar');
    await expect(empty).resolves.toBeNull();
  });

  it('accepts already-parsed messages and ignores replies to unknown ids and junk', async () => {
    const p = invoke('plugin:app|version');
    host.receive!('not json');
    host.receive!({ kind: 'reply', id: 9999, ok: true, value: 1 });
    host.receive!({ kind: 'reply', id: sent[0].id, ok: true, value: '0.1.0' });
    await expect(p).resolves.toBe('0.1.0');
  });

  it('rejects at once outside the shell', async () => {
    resetBridgeForTests();
    delete window.__DROVELITH_HOST__;
    await expect(invoke('plugin:app|version')).rejects.toBe(NO_HOST_ERROR);
  });
});

describe('channels', () => {
  it('travel as "__CHANNEL__:ID" and receive their messages until closed', async () => {
    const got: DownloadEvent[] = [];
    const done = downloadAndInstallUpdate((e) => got.push(e));
    const call = sent[0];
    expect(call.cmd).toBe('download_and_install_update');
    const text = call.args.onEvent as string;
    expect(text).toMatch(/^__CHANNEL__:\d+$/);
    const id = Number(text.split(':')[1]);
    host.receive!({ kind: 'channel', id, message: { event: 'Started', data: { contentLength: 10 } } });
    host.receive!({ kind: 'channel', id, message: { event: 'Progress', data: { chunkLength: 4 } } });
    reply(call.id, { ok: false, error: '没有待安装的更新' });
    await expect(done).rejects.toBe('没有待安装的更新');
    host.receive!({ kind: 'channel', id, message: { event: 'Finished' } });
    expect(got).toEqual([
      { event: 'Started', data: { contentLength: 10 } },
      { event: 'Progress', data: { chunkLength: 4 } },
    ]);
  });

  it('number their ids apart from each other', () => {
    const a = new Channel();
    const b = new Channel();
    expect(JSON.stringify({ a, b })).toBe(`{"a":"__CHANNEL__:${a.id}","b":"__CHANNEL__:${b.id}"}`);
    expect(a.id).not.toBe(b.id);
  });
});

describe('listen', () => {
  it('subscribes once per event name, delivers to every handler and unsubscribes with the last', async () => {
    const got: string[] = [];
    const first = listen<{ connected: boolean }>('ue-connection-changed', (p) => got.push(`a${p.connected}`));
    reply(sent[0].id, { ok: true });
    const unA = await first;
    const unB = await listen<{ connected: boolean }>('ue-connection-changed', (p) => got.push(`b${p.connected}`));
    expect(sent.map((m) => [m.cmd, m.args])).toEqual([['plugin:event|listen', { event: 'ue-connection-changed' }]]);

    host.receive!({ kind: 'event', event: 'ue-connection-changed', payload: { connected: true } });
    host.receive!({ kind: 'event', event: 'ue-context-changed', payload: {} });
    unA();
    host.receive!({ kind: 'event', event: 'ue-connection-changed', payload: { connected: false } });
    unB();
    unB();
    host.receive!({ kind: 'event', event: 'ue-connection-changed', payload: { connected: true } });
    await settle();
    expect(got).toEqual(['atrue', 'btrue', 'bfalse']);
    expect(sent.slice(1).map((m) => [m.cmd, m.args])).toEqual([['plugin:event|unlisten', { event: 'ue-connection-changed' }]]);
  });

  it('rejects with the host error when the subscription is refused, and keeps no handler', async () => {
    const got: unknown[] = [];
    const p = listen('dock-width-changed', (x) => got.push(x));
    reply(sent[0].id, { ok: false, error: 'refused' });
    await expect(p).rejects.toBe('refused');
    host.receive!({ kind: 'event', event: 'dock-width-changed', payload: 452 });
    expect(got).toEqual([]);
  });

  it('keeps delivering when one handler throws', async () => {
    const got: number[] = [];
    const p = listen<number>('dock-width-changed', () => {
      throw new Error('bad handler');
    });
    reply(sent[0].id, { ok: true });
    await p;
    await listen<number>('dock-width-changed', (w) => got.push(w));
    const quiet = console.error;
    console.error = () => {};
    host.receive!({ kind: 'event', event: 'dock-width-changed', payload: 452 });
    console.error = quiet;
    expect(got).toEqual([452]);
  });
});

describe('current window', () => {
  it('takes its label from the host and names it in window commands', () => {
    const w = getCurrentWindow();
    expect(w.label).toBe('sidebar');
    void w.startDragging();
    expect(sent[0]).toMatchObject({ cmd: 'plugin:window|start_dragging', args: { label: 'sidebar' } });
  });
});
