// The chat itself: its thread (a new one on New Chat), the stop handler, the busy notices and the
// hand-over of prompts from the editor's quick menu.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { randomUUID } from '@ag-ui/client';
import { useAppStore } from '../../../state/appStore';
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
  const [threadId, setThreadId] = useState(() => randomUUID());
  const [stopBlockedNoticeVisible, showStopBlocked] = useTimedFlag();
  const [busyNoticeVisible, showBusy] = useTimedFlag();
  const newChatRequested = useAppStore((s) => s.newChatRequested);

  const { openThread } = kit;
  useEffect(() => {
    openThread(threadId);
  }, [threadId, openThread]);

  useEffect(() => {
    if (!newChatRequested) return;
    setThreadId(randomUUID());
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
