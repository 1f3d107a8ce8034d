// The copilot service's event streams as the chat kit reads them: served over loopback as the
// service sends them, read by the kit's agent (AG-UI client: SSE text to events), checked by the
// client's event verifier, and run whole through the kit's run path. The fixtures mirror the C++
// cases; a change to the event lists there is carried over here:
// - fixtures/agui/golden-run.sse: ActionsOverSocket.AChatRunCarriesItsToolCallToTheEditorWithTheGoldenEventList
//   (app/copilot/tests/actions_socket_test.cpp), with its names for the ids the service makes
//   (RUN, R, M1, TR, M2); CopilotService.ARunAgainstAScriptedProviderStreamsTheGoldenEventList
//   asserts the same list of types.
// - fixtures/agui/well-formed.sse: CopilotService.StreamsStayWellFormedForAnAgUiClient
//   (app/copilot/tests/server_socket_test.cpp): a started call never carried out, reasoning
//   content before any reasoning start, and a reasoning left open at the end of the model stream,
//   all three closed or opened by the service.
// - fixtures/agui/approval-{allowed,denied,stopped}.sse: the ApprovalService cases of
//   server_socket_test.cpp (a call that waits for the user, announced by the CUSTOM event
//   "approval_requested", then allowed, denied with a reason, or stopped while it waits).
// ": ping" comments stand where the service's keep-alive may put them.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import { verifyEvents, type BaseEvent, type Message, type RunAgentInput } from '@ag-ui/client';
import { SingleEndpointAgent } from '../../src/features/chat/service/agent';

type Event = BaseEvent & Record<string, unknown>;

const fixture = (name: string) => readFileSync(resolve(import.meta.dirname, 'fixtures/agui', name), 'utf8');
const GOLDEN = fixture('golden-run.sse');
const WELL_FORMED = fixture('well-formed.sse');
const APPROVAL_ALLOWED = fixture('approval-allowed.sse');
const APPROVAL_DENIED = fixture('approval-denied.sse');
const APPROVAL_STOPPED = fixture('approval-stopped.sse');

// The events of a stream text, as the service wrote them.
function dataOf(sse: string): Event[] {
  return sse.split('\n\n').filter((m) => m.startsWith('data: ')).map((m) => JSON.parse(m.slice(6)) as Event);
}

function sseOf(events: Event[]): string {
  return events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('');
}

// The loopback service: each stream at an address of its own, written one message per write, as
// the service's writer sends its batches.
const streams = new Map<string, string>();
let server: Server;
let origin = '';

beforeAll(async () => {
  server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      const text = streams.get(req.url ?? '');
      if (text === undefined) return void res.writeHead(404).end();
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      for (const message of text.split(/(?<=\n\n)/)) res.write(message);
      res.end();
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

function serve(sse: string): string {
  const path = `/copilot/${streams.size}`;
  streams.set(path, sse);
  return origin + path;
}

const input = (threadId: string): RunAgentInput => ({
  threadId,
  runId: 'client-run',
  state: {},
  messages: [{ id: 'u1', role: 'user', content: '看帧率' }],
  tools: [],
  context: [],
  forwardedProps: {},
});

type Events$ = ReturnType<SingleEndpointAgent['run']>;

function collect(events$: Events$): Promise<Event[]> {
  return new Promise((resolve, reject) => {
    const out: Event[] = [];
    events$.subscribe({ next: (e) => void out.push(e as Event), error: reject, complete: () => resolve(out) });
  });
}

// SSE text to events, through the kit's agent.
const received = (url: string) => collect(new SingleEndpointAgent(url, 't').run(input('t')));
const verified = (url: string) => collect(new SingleEndpointAgent(url, 't').run(input('t')).pipe(verifyEvents()));

// A run as the kit makes it: what its subscriber saw, the failure it would show, the conversation.
async function kitRun(url: string): Promise<{ seen: Event[]; failure: string | null; messages: Message[] }> {
  const agent = new SingleEndpointAgent(url, 't-9');
  agent.addMessage({ id: 'u1', role: 'user', content: '看帧率' });
  const seen: Event[] = [];
  let failure: string | null = null;
  try {
    await agent.runAgent(
      { runId: 'client-run' },
      {
        onEvent: ({ event }) => void seen.push(event as Event),
        onRunErrorEvent: ({ event }) => void (failure = event.message),
        onRunFailed: ({ error }) => void (failure ??= error.message),
      },
    );
  } catch (e) {
    failure ??= e instanceof Error ? e.message : String(e);
  }
  return { seen, failure, messages: agent.messages };
}

// The client reports what it strips, converts or refuses on the console.
let warned: MockInstance<typeof console.warn>;
let errored: MockInstance<typeof console.error>;
beforeEach(() => {
  warned = vi.spyOn(console, 'warn').mockImplementation(() => {});
  errored = vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => void vi.restoreAllMocks());

describe('the service streams', () => {
  it.each([
    ['the golden run', GOLDEN],
    ['the run whose faults the service mends', WELL_FORMED],
    ['a run whose call waited and was allowed', APPROVAL_ALLOWED],
    ['a run whose call waited and was denied', APPROVAL_DENIED],
  ])('%s comes through the client as sent and passes the verifier', async (_name, sse) => {
    const sent = dataOf(sse);
    expect(sent.length).toBeGreaterThanOrEqual(10);
    const url = serve(sse);
    expect(await received(url)).toEqual(sent);
    expect(await verified(url)).toEqual(sent);
    const run = await kitRun(url);
    expect(run.failure).toBeNull();
    expect(run.seen).toEqual(sent);
    expect(warned).not.toHaveBeenCalled();
    expect(errored).not.toHaveBeenCalled();
  });

  it('a run stopped while its call waits passes the verifier and ends with the stop', async () => {
    const sent = dataOf(APPROVAL_STOPPED);
    const url = serve(APPROVAL_STOPPED);
    expect(await verified(url)).toEqual(sent);
    const run = await kitRun(url);
    expect(run.failure).toBe('Generation cancelled by user');
    expect(run.seen.find((e) => e.type === 'CUSTOM')).toMatchObject({
      name: 'approval_requested',
      value: { toolCallId: 'c1', toolName: 'execute_python', args: { code: 'a' }, risk: 'edit' },
    });
    expect(errored).not.toHaveBeenCalled();
  });

  it('leave the kit the golden conversation: the reasoning, the call inside its message, its result, the answer', async () => {
    const { messages } = await kitRun(serve(GOLDEN));
    const result = dataOf(GOLDEN).find((e) => e.type === 'TOOL_CALL_RESULT')!;
    expect(messages.map((m) => [m.role, m.id])).toEqual([
      ['user', 'u1'],
      ['reasoning', 'R'],
      ['assistant', 'M1'],
      ['tool', 'TR'],
      ['assistant', 'M2'],
    ]);
    expect(messages[1]).toMatchObject({ content: '要看帧率' });
    expect(messages[2]).toMatchObject({
      content: '打开统计',
      toolCalls: [{ id: 'call_1', type: 'function', function: { name: 'execute_cmd', arguments: '{"cmd":"stat fps"}' } }],
    });
    expect(messages[3]).toMatchObject({ toolCallId: 'call_1', content: result.content });
    expect(messages[4]).toMatchObject({ content: '已打开' });
  });
});

// The shapes the service sent before its mends, each with one mend undone, and what the client
// says of them.
const is = (type: string, id: string) => (e: Event) => e.type === type && (e.messageId === id || e.toolCallId === id);

function without(events: Event[], ...drop: ((e: Event) => boolean)[]): Event[] {
  const kept = events.filter((e) => !drop.some((d) => d(e)));
  expect(kept.length, 'each dropped event is in the stream').toBe(events.length - drop.length);
  return kept;
}

function insertBefore(events: Event[], at: (e: Event) => boolean, ...added: Event[]): Event[] {
  const i = events.findIndex(at);
  expect(i, 'the place to insert at is in the stream').toBeGreaterThanOrEqual(0);
  return [...events.slice(0, i), ...added, ...events.slice(i)];
}

// Reasoning content that came before any reasoning start went out with an empty id; the opener
// came only with the model's own reasoning start, before the next content.
function orphanReasoningContent(events: Event[]): Event[] {
  const opener = events.filter((e) => e.type === 'REASONING_START' || e.type === 'REASONING_MESSAGE_START');
  const [first, second] = events.filter(is('REASONING_MESSAGE_CONTENT', 'R'));
  const rest = without(events, ...opener.map((o) => (e: Event) => e === o)).map((e) => (e === first ? { ...e, messageId: '' } : e));
  return insertBefore(rest, (e) => e === second, ...opener);
}

describe('the shapes before the mends are refused', () => {
  const wellFormed = () => dataOf(WELL_FORMED);
  const golden = () => dataOf(GOLDEN);
  it.each<[string, () => Event[], RegExp]>([
    [
      'a started call that is never carried out gets no end',
      () => without(wellFormed(), is('TOOL_CALL_END', 's1')),
      /Cannot send 'RUN_FINISHED' while tool calls are still active: s1$/,
    ],
    [
      'reasoning content before any reasoning start goes out with an empty id',
      () => orphanReasoningContent(wellFormed()),
      /Cannot send 'REASONING_MESSAGE_CONTENT' event: No active reasoning message found with ID ''/,
    ],
    [
      'reasoning content after a reasoning end keeps the closed id',
      () => insertBefore(golden(), is('TEXT_MESSAGE_START', 'M1'), { type: 'REASONING_MESSAGE_CONTENT', messageId: 'R', delta: '再想' } as Event),
      /Cannot send 'REASONING_MESSAGE_CONTENT' event: No active reasoning message found with ID 'R'/,
    ],
    [
      'a reasoning open when the model stream ends is never closed',
      () => without(wellFormed(), is('REASONING_MESSAGE_END', 'R'), is('REASONING_END', 'R')),
      /Cannot send 'RUN_FINISHED' while reasoning messages are still active: R$/,
    ],
    [
      'a reasoning whose message is closed but not its span',
      () => without(wellFormed(), is('REASONING_END', 'R')),
      /Cannot send 'RUN_FINISHED' while reasoning spans are still active: R$/,
    ],
  ])('%s', async (_name, shape, refusal) => {
    const events = shape();
    const url = serve(sseOf(events));
    expect(await received(url)).toEqual(events);
    await expect(verified(url)).rejects.toThrow(refusal);
    const run = await kitRun(url);
    expect(run.failure).toMatch(refusal);
  });
});
