// The back-end calls of the history page. Each resolves with the back end's answer and rejects
// with its error text.
import { invoke } from '../../shell';
import type { ExportFormat } from '../../state/types';

export const PAGE_SIZE = 50;

export const listConversations = (offset: number) => invoke('list_conversations', { offset, limit: PAGE_SIZE });
export const searchConversations = (query: string) => invoke('search_conversations', { query, limit: PAGE_SIZE });
export const openConversation = (id: string) => invoke('open_conversation', { id });
export const renameConversation = (id: string, title: string) => invoke('rename_conversation', { id, title });
export const deleteConversation = (id: string) => invoke('delete_conversation', { id });
export const exportConversation = (id: string, format: ExportFormat) => invoke('export_conversation', { id, format });
