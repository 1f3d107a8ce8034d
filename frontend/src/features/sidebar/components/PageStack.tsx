// The page shown for the current entry of the stack. The chat is not here: it has its own
// container that stays mounted.
import type { ComponentType } from 'react';
import { useNavigationStore, type SidebarPage } from '../../../state/navigationStore';
import { SettingsIndexPage } from './SettingsIndexPage';
import { ModelListPage } from '../../settings/components/ModelListPage';
import { ModelForm } from '../../settings/components/ModelForm';
import { AgentSettingsPage } from '../../settings/components/AgentSettingsPage';
import { HotkeySettingsPage } from '../../settings/components/HotkeySettingsPage';
import { AppearanceSettingsPage } from '../../settings/components/AppearanceSettingsPage';
import { AboutPage } from '../../settings/components/AboutPage';
import { HistoryPage } from '../../history';
import { McpSettingsPage } from '../../mcp/components/McpSettingsPage';

// The form takes its starting values from the page parameters here.
const ModelFormPage: ComponentType = () => <ModelForm />;

export const PAGE_REGISTRY: Partial<Record<SidebarPage, ComponentType>> = {
  settings: SettingsIndexPage,
  llm: ModelListPage,
  'add-model': ModelFormPage,
  agent: AgentSettingsPage,
  hotkeys: HotkeySettingsPage,
  appearance: AppearanceSettingsPage,
  mcp: McpSettingsPage,
  about: AboutPage,
  history: HistoryPage,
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
