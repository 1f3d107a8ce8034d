// The sidebar's back-end modules against a host in the page: subscribe first, read once, and keep
// an event that arrived before the read's answer.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { resetAppStore, useAppStore } from '../../src/state/appStore';
import { startUEConnectionStatus, UE_CONNECTION_CHANGED } from '../../src/hooks/useUEConnectionStatus';
import { startUEContext, UE_CONTEXT_CHANGED } from '../../src/hooks/useUEContext';
import { DOCK_WIDTH_CHANGED, dock, startDock, toCss, toPhysical } from '../../src/hooks/useDock';
import { IPC_SERVER_STATUS, startIPCServerStatus } from '../../src/hooks/useIPCServerStatus';
import { writeBackendLog } from '../../src/hooks/useBackendLogs';
import { useFirstRun } from '../../src/hooks/useFirstRun';
import { startAppearance } from '../../src/appearance/useAppearance';
import { FALLBACK_EDITOR_CONTEXT } from '../../src/state/types';
import { settle, UnitHost } from './support/unit-host';

let host: UnitHost;
const state = () => useAppStore.getState();

beforeEach(() => {
  resetAppStore();
  host = new UnitHost();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  host.dispose();
  vi.restoreAllMocks();
});

describe('useUEConnectionStatus', () => {
  const LYRA = { connected: true, version: '5.4', projectName: 'Lyra' };
  const NONE = { connected: false, version: null, projectName: null };

  it('subscribes before it reads, and applies the read', async () => {
    host.answer('get_ue_connection_status', LYRA);
    const stop = startUEConnectionStatus();
    await settle();
    expect(host.calls.map((c) => c.cmd)).toEqual(['plugin:event|listen', 'get_ue_connection_status']);
    expect(state()).toMatchObject({ ueConnected: true, ueVersion: '5.4', projectName: 'Lyra' });
    stop();
    expect(host.callsOf('plugin:event|unlisten')).toHaveLength(1);
  });

  it('keeps an event that arrived while the first read was outstanding', async () => {
    host.hold('get_ue_connection_status');
    const stop = startUEConnectionStatus();
    await settle();
    host.emit(UE_CONNECTION_CHANGED, LYRA);
    host.release('get_ue_connection_status', { value: NONE });
    await settle();
    expect(state()).toMatchObject({ ueConnected: true, projectName: 'Lyra' });
    stop();
  });

  it('a disconnect event clears the context; events after the stop are dropped', async () => {
    host.answer('get_ue_connection_status', LYRA);
    const stop = startUEConnectionStatus();
    await settle();
    state().setUEContext({ editorMode: 'Blueprint' });
    host.emit(UE_CONNECTION_CHANGED, NONE);
    expect(state()).toMatchObject({ ueConnected: false, ueContext: null });
    stop();
    host.emit(UE_CONNECTION_CHANGED, LYRA);
    expect(state().ueConnected).toBe(false);
  });

  it('a failed read leaves the store not connected', async () => {
    host.answer('get_ue_connection_status', () => {
      throw new Error('boom');
    });
    const stop = startUEConnectionStatus();
    await settle();
    expect(state().ueConnected).toBe(false);
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/^\[useUEConnectionStatus\] \[\d+\] ❌ Failed to get cached status:$/), 'boom');
    stop();
  });
});

describe('useUEContext', () => {
  it('stores the fallback context when the read fails', async () => {
    host.answer('get_ue_context', () => {
      throw new Error('IPC 未连接');
    });
    const stop = startUEContext();
    await settle();
    expect(state().ueContext).toEqual(FALLBACK_EDITOR_CONTEXT);
    stop();
  });

  it('keeps an event that arrived before the read was answered, even a failed read', async () => {
    for (const reply of [{ value: { editorMode: 'Level' } }, { error: 'timeout' }]) {
      resetAppStore();
      host.hold('get_ue_context');
      const stop = startUEContext();
      await settle();
      host.emit(UE_CONTEXT_CHANGED, { editorMode: 'Blueprint' });
      host.release('get_ue_context', reply);
      await settle();
      expect(state().ueContext).toEqual({ editorMode: 'Blueprint' });
      stop();
    }
  });
});

describe('useDock', () => {
  it('converts widths with the device pixel ratio, rounding halves up', () => {
    expect(toPhysical(301, 1.5)).toBe(452);
    expect(toCss(452, 1.5)).toBe(301);
    expect(toPhysical(320, 1)).toBe(320);
    expect(toCss(481, 2)).toBe(241);
  });

  it('sends physical widths and stores CSS widths at ratio 1.5; a width of 0 is ignored', async () => {
    vi.stubGlobal('devicePixelRatio', 1.5);
    host.answer('update_dock_resize', null).answer('get_dock_state', { enabled: true, width: 480, side: 'left' });
    const stop = startDock();
    await settle();
    await dock.updateResize(301);
    expect(host.callsOf('update_dock_resize')[0].args).toEqual({ width: 452 });
    expect(state().dockWidth).toBe(301);
    host.emit(DOCK_WIDTH_CHANGED, 600);
    expect(state().dockWidth).toBe(400);
    host.emit(DOCK_WIDTH_CHANGED, 0);
    expect(state().dockWidth).toBe(400);
    await dock.getDockState();
    expect(state()).toMatchObject({ isDocked: true, dockWidth: 320, dockSide: 'left' });
    stop();
    vi.unstubAllGlobals();
  });

  it('passes begin and end failures on, swallows update failures, and pins by the stored state', async () => {
    host
      .answer('begin_dock_resize', () => {
        throw new Error('not docked');
      })
      .answer('update_dock_resize', () => {
        throw new Error('not docked');
      })
      .answer('set_always_on_top', (a: Record<string, unknown>) => a.onTop)
      .answer('toggle_dock', true);
    await expect(dock.beginResize()).rejects.toBe('not docked');
    await expect(dock.updateResize(500)).resolves.toBeUndefined();
    expect(await dock.toggleAlwaysOnTop()).toBe(true);
    expect(await dock.toggleAlwaysOnTop()).toBe(false);
    expect(host.callsOf('set_always_on_top').map((c) => c.args)).toEqual([{ onTop: true }, { onTop: false }]);
    expect(await dock.toggleDock()).toBe(true);
    expect(host.callsOf('toggle_dock')[0].args).toEqual({ side: null });
    expect(state().isDocked).toBe(true);
  });
});

describe('useIPCServerStatus and useBackendLogs', () => {
  it('stores the listener state from its events', async () => {
    const stop = startIPCServerStatus();
    await settle();
    host.emit(IPC_SERVER_STATUS, { started: true, error: null });
    expect(state()).toMatchObject({ ipcServerStarted: true, ipcServerError: null });
    host.emit(IPC_SERVER_STATUS, { started: false, error: 'pipe busy' });
    expect(state()).toMatchObject({ ipcServerStarted: false, ipcServerError: 'pipe busy' });
    expect(console.error).toHaveBeenCalledWith('[useIPCServerStatus] IPC Server failed:', 'pipe busy');
    stop();
  });

  it('writes back-end lines at their level behind the module prefix', () => {
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {});
    writeBackendLog({ level: 'debug', module: 'ipc', message: 'm1', timestamp: 't1' });
    writeBackendLog({ level: 'trace', module: 'ipc', message: 'm2', timestamp: 't2' });
    expect(debug).toHaveBeenCalledWith('[BACKEND t1][ipc]', 'm1');
    expect(console.log).toHaveBeenCalledWith('[BACKEND t2][ipc]', 'm2');
  });
});

describe('useFirstRun', () => {
  it('reports a first run, and stays on it when completing fails', async () => {
    host.answer('is_first_run', true).answer('complete_first_run', () => {
      throw new Error('文件系统错误: denied');
    });
    const { result } = renderHook(() => useFirstRun());
    expect(result.current).toMatchObject({ isFirstRun: false, isLoading: true });
    await act(settle);
    expect(result.current).toMatchObject({ isFirstRun: true, isLoading: false });
    await act(async () => {
      await expect(result.current.completeFirstRun()).rejects.toBe('文件系统错误: denied');
    });
    expect(result.current.isFirstRun).toBe(true);
    host.answer('complete_first_run', null);
    await act(() => result.current.completeFirstRun());
    expect(result.current.isFirstRun).toBe(false);
  });

  it('a failed read counts as not a first run', async () => {
    const { result } = renderHook(() => useFirstRun());
    await act(settle);
    expect(result.current).toMatchObject({ isFirstRun: false, isLoading: false });
  });
});

describe('useAppearance', () => {
  it('a "system" theme follows the operating system once the settings were read again', async () => {
    let dark = true;
    const listeners: Array<() => void> = [];
    vi.stubGlobal('matchMedia', (q: string) => ({
      media: q,
      get matches() {
        return dark;
      },
      addEventListener: (_: string, l: () => void) => listeners.push(l),
      removeEventListener: () => {},
    }));
    host.answer('get_appearance_config', { theme: 'system', language: 'en', fontFamily: 'system', fontSize: 16 });
    const stop = startAppearance();
    await settle();
    const root = document.documentElement;
    expect([root.getAttribute('data-theme'), root.classList.contains('dark'), root.style.fontSize]).toEqual(['dark', true, '16px']);
    dark = false;
    listeners.forEach((l) => l());
    expect(root.getAttribute('data-theme')).toBe('dark');
    await settle();
    expect([root.getAttribute('data-theme'), root.classList.contains('dark')]).toEqual(['light', false]);
    expect(host.callsOf('get_appearance_config')).toHaveLength(2);
    stop();
    vi.unstubAllGlobals();
  });
});
