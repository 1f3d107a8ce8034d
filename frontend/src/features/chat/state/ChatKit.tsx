// The chat runtime the page hands its configuration to: the service address, the context entries,
// the tool registrations with their renderers, and one conversation per thread id. Runs stream
// through the AG-UI client (agent.ts). What the program decides about a run lives here too: a
// failed run leaves its error text as a notice in the conversation, and a run that leaves tool
// calls unanswered gets empty results and at most one further run per user message.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { randomUUID, type Message, type RunAgentInput } from '@ag-ui/client';
import { checkAgentInfo, connectThread, SingleEndpointAgent } from '../service/agent';
import { isCancellation, readableRunError } from '../tools/runError';
import { askedCallOf, useApprovalStore } from '../../approvals/store';
import { useModelPickStore } from './modelPick';
import { usageOf, useUsageStore } from './usage';

export interface ChatTool {
  name: string;
  description: string;
  parameters: object;
  render: (props: { status: 'inProgress' | 'executing' | 'complete'; args: Record<string, unknown>; result?: string }) => ReactNode;
}

export interface ContextEntry {
  description: string;
  value: string;
}

export interface RunNotice {
  id: string;
  // Shown after this many messages of the conversation.
  at: number;
  // A failure, or the end of a run the user stopped.
  kind: 'error' | 'stopped';
  text: string;
}

interface ChatKitValue {
  url: string;
  registerTool(tool: ChatTool): void;
  removeTool(name: string): void;
  renderers: ReadonlyMap<string, ChatTool['render']>;
  toolNames: string[];
  addContext(entry: ContextEntry): string;
  removeContext(id: string): void;
  infoError: Error | null;
  // The conversation of the open thread.
  threadId: string | null;
  // Opens the thread empty, or holding `messages` (a conversation stored earlier) when given.
  openThread(threadId: string, messages?: readonly Message[]): void;
  messages: Message[];
  notices: RunNotice[];
  running: boolean;
  // Whether the text was taken: nothing is sent while a run is under way.
  send(text: string): boolean;
  // Marks the running answer as stopped by the user, so that its end is a quiet notice.
  noteStopRequested(): void;
  // Tool calls the page itself is executing: none, since every tool runs in the back end.
  executingToolCalls: ReadonlySet<string>;
}

const ChatKitContext = createContext<ChatKitValue | null>(null);

export type { ChatKitValue };

// Hands the kit's value to a part of the page drawn outside the provider (the chat view, which the
// frame places in its own tree).
export const ChatKitBridge = ChatKitContext.Provider;

export function useChatKit(): ChatKitValue {
  const kit = useContext(ChatKitContext);
  if (!kit) throw new Error('chat kit used outside its provider');
  return kit;
}

const NO_EXECUTIONS: ReadonlySet<string> = new Set();
const FLUSH_MS = 50;

// Tool calls of registered tools that have no tool message yet.
export function unansweredToolCalls(messages: readonly Message[], registered: ReadonlySet<string>): string[] {
  const answered = new Set(messages.filter((m) => m.role === 'tool').map((m) => (m as { toolCallId: string }).toolCallId));
  return messages.flatMap((m) =>
    m.role === 'assistant' ? (m.toolCalls ?? []).filter((c) => registered.has(c.function.name) && !answered.has(c.id)).map((c) => c.id) : [],
  );
}

function errorMessage(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function ChatKitProvider({ url, onValue, children }: { url: string; onValue?(kit: ChatKitValue): void; children: ReactNode }) {
  const [tools, setTools] = useState<Map<string, ChatTool>>(() => new Map());
  const toolsRef = useRef(tools);
  toolsRef.current = tools;
  const [renderers, setRenderers] = useState<Map<string, ChatTool['render']>>(() => new Map());
  const contextRef = useRef(new Map<string, ContextEntry>());
  const [infoError, setInfoError] = useState<Error | null>(null);
  const [threadId, setThreadId] = useState<string | null>(null);
  const agentRef = useRef<SingleEndpointAgent | null>(null);
  const connectAbort = useRef<AbortController | null>(null);
  const [messages, setMessages] = useState<Message[]>([]);
  const [notices, setNotices] = useState<RunNotice[]>([]);
  const [running, setRunning] = useState(false);
  const runningRef = useRef(false);
  const stopRequested = useRef(false);
  // While an answer streams, the conversation is redrawn at most once per FLUSH_MS: every delta
  // would redraw it hundreds of times a second.
  const flushTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const flushNow = useCallback((agent: SingleEndpointAgent) => {
    if (flushTimer.current) clearTimeout(flushTimer.current);
    flushTimer.current = null;
    if (agentRef.current === agent) setMessages([...agent.messages]);
  }, []);
  const flushSoon = useCallback(
    (agent: SingleEndpointAgent) => {
      flushTimer.current ??= setTimeout(() => flushNow(agent), FLUSH_MS);
    },
    [flushNow],
  );
  useEffect(() => () => void (flushTimer.current && clearTimeout(flushTimer.current)), []);

  useEffect(() => {
    let live = true;
    checkAgentInfo(url).catch((e: Error) => live && setInfoError(e));
    return () => {
      live = false;
    };
  }, [url]);

  const registerTool = useCallback((tool: ChatTool) => {
    setTools((prev) => {
      const next = new Map(prev);
      next.delete(tool.name);
      next.set(tool.name, tool);
      return next;
    });
    setRenderers((prev) => new Map(prev).set(tool.name, tool.render));
  }, []);
  const removeTool = useCallback((name: string) => {
    setTools((prev) => {
      if (!prev.has(name)) return prev;
      const next = new Map(prev);
      next.delete(name);
      return next;
    });
  }, []);
  const addContext = useCallback((entry: ContextEntry) => {
    const id = randomUUID();
    contextRef.current.set(id, entry);
    return id;
  }, []);
  const removeContext = useCallback((id: string) => void contextRef.current.delete(id), []);

  const runParameters = () => ({
    runId: randomUUID(),
    tools: [...toolsRef.current.values()].map(({ name, description, parameters }) => ({ name, description, parameters })),
    context: [...contextRef.current.values()],
    // The conversation's own model, when it picked one; the service runs the default otherwise.
    forwardedProps: ((id) => (id ? { modelId: id } : {}))(useModelPickStore.getState().modelId),
  });

  const openThread = useCallback(
    (id: string, seed?: readonly Message[]) => {
      const previous = agentRef.current;
      // Stop reading the run of the previous thread; its events no longer reach this page.
      agentRef.current = null;
      void previous?.detachActiveRun();
      connectAbort.current?.abort();
      const agent = new SingleEndpointAgent(url, id);
      agent.subscribe({
        onMessagesChanged: () => {
          if (agentRef.current === agent) flushSoon(agent);
        },
      });
      if (seed) agent.setMessages(seed.map((m) => ({ ...m })));
      agentRef.current = agent;
      setThreadId(id);
      setMessages([...agent.messages]);
      setNotices([]);
      useUsageStore.getState().reset();
      useModelPickStore.getState().pick(null);
      runningRef.current = false;
      stopRequested.current = false;
      setRunning(false);
      const abort = new AbortController();
      connectAbort.current = abort;
      const input: RunAgentInput = { threadId: id, state: {}, messages: [...agent.messages], ...runParameters() };
      void connectThread(url, input, abort.signal);
    },
    // runParameters reads refs only.
    [url, flushSoon],
  );

  const runOnce = useCallback(async (agent: SingleEndpointAgent, followUpAllowed: boolean): Promise<void> => {
    let failure: string | null = null;
    let cancelled = false;
    try {
      await agent.runAgent(runParameters(), {
        // A call that waits for the user's decision: its card shows in the conversation.
        onCustomEvent: ({ event }) => {
          if (agentRef.current !== agent) return;
          const call = askedCallOf(event.name, event.value);
          if (call) useApprovalStore.getState().ask(call);
          // A model call's tokens, counted for the answer it made (the latest assistant message).
          const usage = usageOf(event.name, event.value);
          const answer = [...agent.messages].reverse().find((m) => m.role === 'assistant');
          if (usage && answer) useUsageStore.getState().record(answer.id, usage);
        },
        onRunErrorEvent: ({ event }) => {
          failure = event.message;
          cancelled = isCancellation(event.message, event.code);
        },
        onRunFailed: ({ error }) => {
          failure ??= errorMessage(error);
        },
      });
    } catch (e) {
      failure ??= errorMessage(e);
    }
    if (agentRef.current !== agent) return;
    flushNow(agent);
    if (failure !== null) {
      const notice: RunNotice =
        cancelled || stopRequested.current
          ? { id: randomUUID(), at: agent.messages.length, kind: 'stopped', text: '' }
          : { id: randomUUID(), at: agent.messages.length, kind: 'error', text: readableRunError(failure) };
      setNotices((n) => [...n, notice]);
    }
    const unanswered = unansweredToolCalls(agent.messages, new Set(toolsRef.current.keys()));
    if (unanswered.length > 0) {
      // The next request must answer every call, so each gets an empty result; a call that keeps
      // failing starts no more than one further run per user message.
      agent.addMessages(unanswered.map((toolCallId) => ({ id: randomUUID(), role: 'tool' as const, toolCallId, content: '' })));
      setMessages([...agent.messages]);
      if (followUpAllowed && !stopRequested.current) return runOnce(agent, false);
    }
    stopRequested.current = false;
    runningRef.current = false;
    setRunning(false);
    // runParameters reads refs only.
  }, [flushNow]);

  const send = useCallback(
    (text: string) => {
      const agent = agentRef.current;
      const content = text.trim();
      if (!agent || !content || agent.isRunning || runningRef.current) return false;
      agent.addMessage({ id: randomUUID(), role: 'user', content });
      setMessages([...agent.messages]);
      stopRequested.current = false;
      runningRef.current = true;
      setRunning(true);
      void runOnce(agent, true);
      return true;
    },
    [runOnce],
  );
  const noteStopRequested = useCallback(() => {
    if (runningRef.current) stopRequested.current = true;
  }, []);

  const value = useMemo<ChatKitValue>(
    () => ({
      url,
      registerTool,
      removeTool,
      renderers,
      toolNames: [...tools.keys()],
      addContext,
      removeContext,
      infoError,
      threadId,
      openThread,
      messages,
      notices,
      running,
      send,
      noteStopRequested,
      executingToolCalls: NO_EXECUTIONS,
    }),
    [url, registerTool, removeTool, tools, renderers, addContext, removeContext, infoError, threadId, openThread, messages, notices, running, send, noteStopRequested],
  );
  useEffect(() => {
    onValue?.(value);
  }, [value, onValue]);
  return <ChatKitContext.Provider value={value}>{children}</ChatKitContext.Provider>;
}
