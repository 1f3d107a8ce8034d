// The chat chunk, loaded once the copilot service's port is known: the chat runtime with its
// invisible actions, and the chat itself with its thread, stop handler, notices and the hand-over
// of prompts from the editor's quick menu.
// First: the schema library must be configured before the event schemas are built.
import './kit/jitless';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { randomUUID } from '@ag-ui/client';
import { useAppStore } from '../state/appStore';
import { useCopilotContext } from '../copilot/CopilotProvider';
import { CopilotActions } from './CopilotActions';
import { cancelActiveRun } from './kit/agent';
import { ChatKitBridge, ChatKitProvider, useChatKit, type ChatKitValue } from './kit/ChatKit';
import { ChatPanel, type ChatLabels } from './kit/ChatPanel';

// Drawn beside the page rather than around it, so that loading the chunk does not remount the
// frame: the kit's value reaches the chat view through `ChatKitBridge`.
export function ChatRuntime({ port, onValue }: { port: number; onValue(kit: ChatKitValue): void }) {
  return (
    <ChatKitProvider url={`http://127.0.0.1:${port}/copilot`} onValue={onValue}>
      <CopilotActions />
    </ChatKitProvider>
  );
}

export { ChatKitBridge };

export function BusyNotice({ text }: { text: string }) {
  return (
    <div
      className="fade-in fixed bottom-20 left-1/2 z-50 -translate-x-1/2 rounded-lg bg-[#333333] px-4 py-2 text-sm text-white shadow-lg"
      data-testid="tool-executing-toast"
    >
      {text}
    </div>
  );
}

const NOTICE_MS = 3000;
export const HANDOVER_DELAY_MS = 100;
export const DRAFT_CHECK_MS = 500;
export const DRAFT_LIMIT_MS = 60_000;

function useTimedFlag(): [boolean, () => void] {
  const [visible, setVisible] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const show = useCallback(() => {
    setVisible(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setVisible(false), NOTICE_MS);
  }, []);
  return [visible, show];
}

export function SafeCopilotChat({ className, labels }: { className?: string; labels: ChatLabels }) {
  const { t } = useTranslation();
  const kit = useChatKit();
  const { port } = useCopilotContext();
  const [threadId, setThreadId] = useState(() => randomUUID());
  const [stopBlockedNoticeVisible, showStopBlocked] = useTimedFlag();
  const [busyNoticeVisible, showBusy] = useTimedFlag();
  const newChatRequested = useAppStore((s) => s.newChatRequested);
  const quickMenuPrompt = useAppStore((s) => s.quickMenuPrompt);

  const { openThread } = kit;
  useEffect(() => {
    openThread(threadId);
  }, [threadId, openThread]);

  useEffect(() => {
    if (!newChatRequested) return;
    setThreadId(randomUUID());
    useAppStore.getState().clearNewChatRequest();
    console.log('[SafeCopilotChat] Chat reset: new threadId generated');
  }, [newChatRequested]);

  const onStop = useCallback(() => {
    if (useAppStore.getState().toolExecuting) {
      showStopBlocked();
      console.log('[SafeCopilotChat] Stop blocked: tool is executing, showing toast');
      return;
    }
    if (port === null) return;
    // The run goes on until the service ends its stream after the cancel.
    void cancelActiveRun(port).then((done) => {
      console.log('[SafeCopilotChat] Backend cancel result:', done ? 'success' : 'no active stream');
      console.log('[SafeCopilotChat] Stop generation: SSE cancel requested');
    });
  }, [port, showStopBlocked]);

  // The latest kit state for the timers of the hand-over.
  const live = useRef(kit);
  live.current = kit;
  const handoverTimers = useRef<Array<ReturnType<typeof setTimeout> | ReturnType<typeof setInterval>>>([]);
  useEffect(() => () => handoverTimers.current.forEach((h) => clearTimeout(h as ReturnType<typeof setTimeout>)), []);

  useEffect(() => {
    if (quickMenuPrompt === null) return;
    const prompt = quickMenuPrompt;
    useAppStore.getState().clearQuickMenuPrompt();
    if (useAppStore.getState().toolExecuting || live.current.running) {
      showBusy();
      return;
    }
    const draft = live.current.input;
    live.current.setInput(prompt);
    // Counted from the send itself, so a run shorter than one look still gives the draft back.
    let sent = false;
    handoverTimers.current.push(
      setTimeout(() => {
        live.current.send(prompt);
        sent = true;
      }, HANDOVER_DELAY_MS),
    );
    if (draft === '') return;
    // The draft comes back once the prompt's run is over, unless that takes over a minute.
    const check = setInterval(() => {
      if (sent && !live.current.running) {
        clearInterval(check);
        clearTimeout(limit);
        live.current.setInput(draft);
      }
    }, DRAFT_CHECK_MS);
    const limit = setTimeout(() => clearInterval(check), DRAFT_LIMIT_MS);
    handoverTimers.current.push(check, limit);
  }, [quickMenuPrompt, showBusy]);

  return (
    <>
      <ChatPanel className={className} labels={labels} onStop={onStop} key={threadId} />
      {stopBlockedNoticeVisible && <BusyNotice text={t('common:toolExecutingCannotStop')} />}
      {busyNoticeVisible && <BusyNotice text={t('common:chatBusyCannotSubmit')} />}
    </>
  );
}
