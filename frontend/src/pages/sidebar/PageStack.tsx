// The page shown for the current entry of the stack. The chat is not here: it has its own
// container that stays mounted.
import type { ComponentType } from 'react';
import { useNavigationStore, type SidebarPage } from '../../state/navigationStore';
import { SettingsIndexPage } from './SettingsIndexPage';
import { PendingPage } from './slots';

const pending = (page: SidebarPage): ComponentType => () => <PendingPage page={page} />;

export const PAGE_REGISTRY: Partial<Record<SidebarPage, ComponentType>> = {
  settings: SettingsIndexPage,
  llm: pending('llm'),
  'add-model': pending('add-model'),
  agent: pending('agent'),
  hotkeys: pending('hotkeys'),
  appearance: pending('appearance'),
  about: pending('about'),
};

const DIRECTION_CLASS = { forward: 'slide-in-right', back: 'slide-out-right', none: '' } as const;

export function PageStack() {
  const currentPage = useNavigationStore((s) => s.currentPage);
  const direction = useNavigationStore((s) => s.direction);
  const View = PAGE_REGISTRY[currentPage];
  return (
    <div data-navigation-stack="" className={`flex-1 overflow-hidden ${DIRECTION_CLASS[direction]}`} style={{ transitionDuration: '250ms' }}>
      {View ? <View /> : <div hidden />}
    </div>
  );
}
