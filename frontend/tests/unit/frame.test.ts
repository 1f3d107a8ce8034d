// The frame's pure rules: menu zones and items, menu placement, the resize clamp, the footer text
// and the active model.
import { describe, expect, it } from 'vitest';
import { contextMenuItems, placeMenu, zoneOf, type ContextMenuZone } from '../../src/features/sidebar/contextMenu';
import { resizeWidth } from '../../src/features/sidebar/components/DockResizeHandle';
import { connectionText } from '../../src/features/sidebar/components/ConnectionIndicator';
import { activeModelNameOf } from '../../src/features/sidebar/hooks/useActiveModelName';
import type { LLMModelConfig } from '../../src/state/types';

const noop = () => {};
const actions = { newChat: noop, selectMode: noop, toggleAlwaysOnTop: noop, openSettings: noop, close: noop, copy: noop, selectAll: noop, goBack: noop };

function ids(zone: ContextMenuZone, currentPage = 'chat', canDock = true) {
  return contextMenuItems({ zone, currentPage, mode: 'dock-left', canDock, isAlwaysOnTop: true, t: (k) => k, actions }).map(
    (i) => (i.separator ? '—' : `${i.id}${i.checked ? '✓' : ''}${i.disabled ? '✗' : ''}`),
  );
}

describe('context menu', () => {
  it('offers the items of each zone', () => {
    expect(ids('header')).toEqual([
      'new-chat', '—', 'mode-floating', 'mode-dock-left✓', 'mode-dock-right', '—', 'always-on-top✓', '—', 'settings', 'close',
    ]);
    expect(ids('header', 'chat', false)).toContain('mode-dock-left✓✗');
    expect(ids('status', 'llm')).toEqual(['settings']);
    expect(ids('content', 'settings')).toEqual(['copy', '—', 'go-back']);
    expect(ids('chat', 'settings')).toEqual(['copy', '—', 'go-back']);
    expect(ids('chat')).toEqual(['copy', 'select-all', '—', 'new-chat', '—', 'settings']);
  });

  it('finds the zone from the header, the footer, the nearest marked element, else the chat', () => {
    document.body.innerHTML =
      '<header><span id="h"></span></header><footer><b id="f"></b></footer><div data-context-zone="content"><i id="c"></i></div><p id="p"></p>';
    const zones = ['h', 'f', 'c', 'p'].map((id) => zoneOf(document.getElementById(id)));
    expect(zones).toEqual(['header', 'status', 'content', 'chat']);
  });

  it('opens left of and above the pointer near the far edges and clamps to 4 px', () => {
    const size = { width: 180, height: 200 };
    const cases: Array<[number, number, { width: number; height: number }, { x: number; y: number }]> = [
      [10, 10, { width: 400, height: 800 }, { x: 10, y: 10 }],
      [390, 790, { width: 400, height: 800 }, { x: 210, y: 590 }],
      [2, 2, { width: 100, height: 100 }, { x: 4, y: 4 }],
      [100, 50, { width: 150, height: 120 }, { x: 4, y: 4 }],
    ];
    for (const [x, y, viewport, want] of cases) expect(placeMenu(x, y, size, viewport)).toEqual(want);
  });
});

describe('frame', () => {
  it('clamps the dragged width to 280..960 on both handles', () => {
    expect(resizeWidth('right', 1920, 1500)).toBe(420);
    expect(resizeWidth('right', 1920, -80)).toBe(960);
    expect(resizeWidth('right', 1920, 1950)).toBe(280);
    expect(resizeWidth('left', 0, 500)).toBe(500);
    expect(resizeWidth('left', 0, 3000)).toBe(960);
  });

  it('shows the project and version when connected', () => {
    const nc = 'UE Not Connected';
    expect(connectionText({ ueConnected: false, projectName: 'Lyra', ueVersion: '5.4' }, nc)).toBe(nc);
    expect(connectionText({ ueConnected: true, projectName: null, ueVersion: null }, nc)).toBe('UE Project');
    expect(connectionText({ ueConnected: true, projectName: 'Lyra', ueVersion: '5.4' }, nc)).toBe('Lyra (UE 5.4)');
    expect(connectionText({ ueConnected: true, projectName: '', ueVersion: '5.3' }, nc)).toBe('UE Project (UE 5.3)');
  });

  it('names the default model, else the first, else none', () => {
    const m = (name: string, isDefault: boolean) => ({ name, isDefault }) as LLMModelConfig;
    expect(activeModelNameOf([])).toBeNull();
    expect(activeModelNameOf([m('a', false), m('b', false)])).toBe('a');
    expect(activeModelNameOf([m('a', false), m('b', true)])).toBe('b');
  });
});
