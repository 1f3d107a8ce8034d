// What a row of the history page does: open the conversation in the chat (the chat page comes
// back), rename, delete (a deleted open conversation gives way to a new chat) and export.
import { useCallback } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../../../components/Toast';
import { useAppStore } from '../../../state/appStore';
import { useNavigationStore } from '../../../state/navigationStore';
import type { ExportFormat } from '../../../state/types';
import { deleteConversation, exportConversation, openConversation, renameConversation } from '../api';

export interface ConversationActions {
  open(id: string): Promise<void>;
  rename(id: string, title: string): Promise<boolean>;
  remove(id: string): Promise<boolean>;
  exportAs(id: string, format: ExportFormat): Promise<void>;
}

function backToChat(): void {
  const nav = useNavigationStore.getState();
  while (useNavigationStore.getState().currentPage !== 'chat' && useNavigationStore.getState().canGoBack) nav.goBack();
}

export function useConversationActions(): ConversationActions {
  const { t } = useTranslation();
  const { showToast } = useToast();
  const fail = useCallback((e: unknown) => showToast(t('history:failed', { error: e instanceof Error ? e.message : String(e) })), [showToast, t]);

  const open = useCallback(
    async (id: string) => {
      try {
        const opened = await openConversation(id);
        if (!opened) return void showToast(t('history:gone'));
        useAppStore.getState().requestOpenConversation({ id, messages: opened.messages });
        backToChat();
      } catch (e) {
        fail(e);
      }
    },
    [fail, showToast, t],
  );
  const rename = useCallback(
    async (id: string, title: string) => {
      try {
        return await renameConversation(id, title);
      } catch (e) {
        fail(e);
        return false;
      }
    },
    [fail],
  );
  const remove = useCallback(
    async (id: string) => {
      try {
        const removed = await deleteConversation(id);
        if (removed && useAppStore.getState().currentThreadId === id) useAppStore.getState().requestNewChat();
        return removed;
      } catch (e) {
        fail(e);
        return false;
      }
    },
    [fail],
  );
  const exportAs = useCallback(
    async (id: string, format: ExportFormat) => {
      try {
        const written = await exportConversation(id, format);
        showToast(t('history:exported', { path: written.path }));
      } catch (e) {
        fail(e);
      }
    },
    [fail, showToast, t],
  );
  return { open, rename, remove, exportAs };
}
