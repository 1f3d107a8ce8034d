// The sidebar's two stores: field updates and the page stack's rules; the chat's token counts and
// the context meter's figures.
import { beforeEach, describe, expect, it } from 'vitest';
import { contextFill, useUsageStore } from '../../src/features/chat/state/usage';
import { resetAppStore, useAppStore } from '../../src/state/appStore';
import { resetNavigationStore, useNavigationStore } from '../../src/state/navigationStore';

beforeEach(() => {
  resetAppStore();
  resetNavigationStore();
});

describe('AppStore', () => {
  it('clears version, project and context with the connection', () => {
    const s = useAppStore.getState();
    s.setUEConnected(true, { version: '5.4', projectName: 'Lyra' });
    s.setUEContext({ editorMode: 'Blueprint' });
    expect(useAppStore.getState()).toMatchObject({ ueConnected: true, ueVersion: '5.4', projectName: 'Lyra' });
    s.clearUEConnection();
    expect(useAppStore.getState()).toMatchObject({ ueConnected: false, ueVersion: null, projectName: null, ueContext: null });
    s.setUEConnected(true, {});
    expect(useAppStore.getState()).toMatchObject({ ueConnected: true, ueVersion: null, projectName: null });
  });

  it('replaces only the dock fields given with a value, and keeps tool info only while a tool runs', () => {
    const s = useAppStore.getState();
    s.setDockState({ isDocked: true, dockWidth: null });
    expect(useAppStore.getState()).toMatchObject({ isDocked: true, dockWidth: 320, dockSide: 'right' });
    s.setDockState({ dockSide: 'left', dockWidth: 400 });
    expect(useAppStore.getState()).toMatchObject({ isDocked: true, dockWidth: 400, dockSide: 'left' });
    s.setToolExecuting(true, { name: 'run_python' });
    expect(useAppStore.getState().currentToolInfo).toEqual({ name: 'run_python' });
    s.setToolExecuting(false, { name: 'run_python' });
    expect(useAppStore.getState()).toMatchObject({ toolExecuting: false, currentToolInfo: null });
    s.setIPCServerStatus(false);
    expect(useAppStore.getState().ipcServerError).toBeNull();
  });
});

describe('NavigationStore', () => {
  const nav = () => useNavigationStore.getState();

  it('navigates forward, ignores the current page again, and pushes a repeat from a sub-page', () => {
    nav().navigate('settings');
    nav().navigate('settings');
    expect(nav()).toMatchObject({ stack: ['chat', 'settings'], currentPage: 'settings', canGoBack: true, direction: 'forward' });
    nav().navigate('llm');
    nav().navigate('settings');
    expect(nav().stack).toEqual(['chat', 'settings', 'llm', 'settings']);
  });

  it('takes the title key from the params and forgets both on the way back', () => {
    nav().navigate('settings');
    nav().navigate('add-model', { id: 'm1', _titleKey: 'settings:editModelTitle' });
    expect(nav()).toMatchObject({ pageParams: { id: 'm1' }, pageTitleKey: 'settings:editModelTitle' });
    nav().goBack();
    expect(nav()).toMatchObject({ currentPage: 'settings', pageParams: null, pageTitleKey: null, direction: 'back', canGoBack: true });
    nav().goBack();
    nav().goBack();
    expect(nav()).toMatchObject({ stack: ['chat'], currentPage: 'chat', canGoBack: false });
  });

  it('with params, the current page is pushed again', () => {
    nav().navigate('add-model', { id: 'a' });
    nav().navigate('add-model', { id: 'b' });
    expect(nav().stack).toEqual(['chat', 'add-model', 'add-model']);
  });
});

describe('context meter', () => {
  it('measures the last call, not the conversation total', () => {
    const usage = useUsageStore.getState();
    usage.reset();
    usage.record('a-1', { inputTokens: 1000, outputTokens: 10 });
    usage.record('a-1', { inputTokens: 2000, outputTokens: 10 });
    expect(useUsageStore.getState().total).toEqual({ inputTokens: 3000, outputTokens: 20 });
    expect(useUsageStore.getState().last).toEqual({ inputTokens: 2000, outputTokens: 10 });
    useUsageStore.getState().reset();
    expect(useUsageStore.getState().last).toBeNull();
  });

  // last call, window -> used, ratio, warning (or no meter)
  const cases: Array<[string, { inputTokens: number; outputTokens: number } | null, number | undefined, ReturnType<typeof contextFill>]> = [
    ['no window', { inputTokens: 10, outputTokens: 1 }, undefined, null],
    ['a window of zero', { inputTokens: 10, outputTokens: 1 }, 0, null],
    ['no call yet', null, 1000, null],
    ['input and output counted', { inputTokens: 2000, outputTokens: 10 }, 8000, { used: 2010, window: 8000, ratio: 2010 / 8000, warning: false }],
    ['exactly 80% is no warning', { inputTokens: 790, outputTokens: 10 }, 1000, { used: 800, window: 1000, ratio: 0.8, warning: false }],
    ['just above 80% warns', { inputTokens: 791, outputTokens: 10 }, 1000, { used: 801, window: 1000, ratio: 0.801, warning: true }],
    ['beyond the window', { inputTokens: 1500, outputTokens: 0 }, 1000, { used: 1500, window: 1000, ratio: 1.5, warning: true }],
  ];
  it.each(cases)('%s', (_what, last, window, expected) => {
    expect(contextFill(last, window)).toEqual(expected);
  });
});
