// The list the history page shows: the newest conversations page by page, or, while the search box
// holds text, the conversations that match it (asked 200 ms after the last key). Answers to an
// older query than the current one are dropped. Rename and delete change the list in place.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ConversationHit, ConversationSummary } from '../../../state/types';
import { listConversations, searchConversations } from '../api';

export type HistoryEntry = ConversationSummary & Partial<Pick<ConversationHit, 'snippet'>>;

export interface HistoryList {
  query: string;
  setQuery(query: string): void;
  entries: HistoryEntry[];
  hasMore: boolean;
  loading: boolean;
  error: string | null;
  loadMore(): void;
  replace(id: string, change: Partial<HistoryEntry> | null): void;
}

export const SEARCH_DELAY_MS = 200;

export function useHistoryList(): HistoryList {
  const [query, setQuery] = useState('');
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const generation = useRef(0);

  const load = useCallback(async (text: string, offset: number) => {
    const mine = ++generation.current;
    setLoading(true);
    try {
      const trimmed = text.trim();
      const page = trimmed ? { items: await searchConversations(trimmed), hasMore: false } : await listConversations(offset);
      if (mine !== generation.current) return;
      setEntries((before) => (offset === 0 ? page.items : [...before, ...page.items]));
      setHasMore(page.hasMore);
      setError(null);
    } catch (e) {
      if (mine === generation.current) setError(e instanceof Error ? e.message : String(e));
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    const timer = setTimeout(() => void load(query, 0), query.trim() ? SEARCH_DELAY_MS : 0);
    return () => clearTimeout(timer);
  }, [query, load]);

  const loadMore = useCallback(() => void load(query, entries.length), [load, query, entries.length]);
  const replace = useCallback((id: string, change: Partial<HistoryEntry> | null) => {
    setEntries((before) =>
      change === null ? before.filter((e) => e.id !== id) : before.map((e) => (e.id === id ? { ...e, ...change } : e)),
    );
  }, []);

  return { query, setQuery, entries, hasMore, loading, error, loadMore, replace };
}
