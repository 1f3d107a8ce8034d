// The sidebar's page stack: which page shows, how it was reached, and what it was handed.
import { create } from 'zustand';

export const SIDEBAR_PAGES = ['chat', 'settings', 'llm', 'agent', 'hotkeys', 'appearance', 'mcp', 'about', 'add-model', 'history'] as const;
export type SidebarPage = (typeof SIDEBAR_PAGES)[number];

// The i18n key of each page's title; the chat has none.
export const PAGE_TITLES: Record<SidebarPage, string> = {
  chat: '',
  settings: 'settings:title',
  llm: 'settings:aiModel',
  agent: 'settings:agent',
  hotkeys: 'settings:hotkeys',
  appearance: 'settings:appearance',
  mcp: 'mcp:title',
  about: 'settings:about',
  'add-model': 'settings:addModelTitle',
  history: 'history:title',
};

export type NavigationDirection = 'none' | 'forward' | 'back';

// `_titleKey` replaces the page's own title (the model form's edit and duplicate titles).
export type PageParams = Record<string, unknown> & { _titleKey?: string };

export interface NavigationState {
  stack: SidebarPage[];
  currentPage: SidebarPage;
  canGoBack: boolean;
  direction: NavigationDirection;
  pageParams: PageParams | null;
  pageTitleKey: string | null;
  // Pushes `page` (earlier visits stay on the stack); the current page again without params
  // changes nothing.
  navigate(page: SidebarPage, params?: PageParams): void;
  // Pops one page; the chat at the bottom stays.
  goBack(): void;
}

export const INITIAL_NAVIGATION_STATE = {
  stack: ['chat'] as SidebarPage[],
  currentPage: 'chat' as SidebarPage,
  canGoBack: false,
  direction: 'none' as NavigationDirection,
  pageParams: null,
  pageTitleKey: null,
};

export const useNavigationStore = create<NavigationState>()((set, get) => ({
  ...INITIAL_NAVIGATION_STATE,
  navigate: (page, params) => {
    const s = get();
    if (page === s.currentPage && params === undefined) return;
    const stack = [...s.stack, page];
    set({
      stack,
      currentPage: page,
      canGoBack: stack.length > 1,
      direction: 'forward',
      pageParams: params ?? null,
      pageTitleKey: typeof params?._titleKey === 'string' ? params._titleKey : null,
    });
  },
  goBack: () => {
    const s = get();
    if (s.stack.length <= 1) return;
    const stack = s.stack.slice(0, -1);
    set({
      stack,
      currentPage: stack[stack.length - 1] ?? 'chat',
      canGoBack: stack.length > 1,
      direction: 'back',
      pageParams: null,
      pageTitleKey: null,
    });
  },
}));

export function resetNavigationStore(): void {
  useNavigationStore.setState({ ...INITIAL_NAVIGATION_STATE, stack: ['chat'] });
}
