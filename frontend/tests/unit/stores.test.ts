// The sidebar's two stores: field updates and the page stack's rules.
import { beforeEach, describe, expect, it } from 'vitest';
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
