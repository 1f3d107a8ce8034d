// The chat itself: its thread (a new one on New Chat, a stored one opened from the history with
// its messages), the stop handler, the busy notices and the hand-over of prompts from the
// editor's quick menu.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { randomUUID } from '@ag-ui/client';
import { useAppStore } from '../../../state/appStore';
import type { StoredChatMessage } from '../../../state/types';
import { useCopilotContext } from '../boot/context';
import { requestChatInputFocus } from '../boot/focus';
import { useQuickMenuHandover } from '../hooks/useQuickMenuHandover';
import { useStopRun } from '../hooks/useStopRun';
import { useTimedFlag } from '../hooks/useTimedFlag';
import { useChatKit } from '../state/ChatKit';
import { BusyNotice } from './BusyNotice';
import { ChatPanel, type ChatLabels } from './ChatPanel';

export function SafeCopilotChat({ className, labels }: { className?: string; labels: ChatLabels }) {
  const { t } = useTranslation();
  const kit = useChatKit();
  const { port } = useCopilotContext();
  const [thread, setThread] = useState<{ id: string; messages?: StoredChatMessage[] }>(() => ({ id: randomUUID() }));
  const threadId = thread.id;
  const [stopBlockedNoticeVisible, showStopBlocked] = useTimedFlag();
  const [busyNoticeVisible, showBusy] = useTimedFlag();
  const newChatRequested = useAppStore((s) => s.newChatRequested);
  const openRequest = useAppStore((s) => s.openConversationRequest);

  const { openThread } = kit;
  useEffect(() => {
    openThread(thread.id, thread.messages);
    useAppStore.getState().setCurrentThreadId(thread.id);
  }, [thread, openThread]);

  useEffect(() => {
    if (!openRequest) return;
    setThread({ id: openRequest.id, messages: openRequest.messages });
    useAppStore.getState().clearOpenConversationRequest();
    requestChatInputFocus();
  }, [openRequest]);

  useEffect(() => {
    if (!newChatRequested) return;
    setThread({ id: randomUUID() });
    useAppStore.getState().clearNewChatRequest();
    requestChatInputFocus();
    console.log('[SafeCopilotChat] Chat reset: new threadId generated');
  }, [newChatRequested]);

  const onStop = useStopRun(port, showStopBlocked, kit.noteStopRequested);
  useQuickMenuHandover(kit, showBusy);

  return (
    <>
      <ChatPanel className={className} labels={labels} onStop={onStop} key={threadId} />
      {stopBlockedNoticeVisible && <BusyNotice text={t('common:toolExecutingCannotStop')} />}
      {busyNoticeVisible && <BusyNotice text={t('common:chatBusyCannotSubmit')} />}
    </>
  );
}
