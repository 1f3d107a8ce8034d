// The settings index: one row per settings page.
import type { ComponentType } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigationStore, type SidebarPage } from '../../../state/navigationStore';
import { AgentIcon, ChevronRightIcon, InfoIcon, KeyboardIcon, ModelIcon, PaletteIcon, PlugIcon } from '../../../components/icons';

const ENTRIES: Array<{ page: SidebarPage; label: string; Icon: ComponentType }> = [
  { page: 'llm', label: 'settings:aiModel', Icon: ModelIcon },
  { page: 'agent', label: 'settings:agent', Icon: AgentIcon },
  { page: 'hotkeys', label: 'settings:hotkeys', Icon: KeyboardIcon },
  { page: 'appearance', label: 'settings:appearance', Icon: PaletteIcon },
  { page: 'mcp', label: 'mcp:title', Icon: PlugIcon },
  { page: 'about', label: 'settings:about', Icon: InfoIcon },
];

export function SettingsIndexPage() {
  const { t } = useTranslation();
  const navigate = useNavigationStore((s) => s.navigate);
  return (
    <div data-testid="settings-page" className="flex flex-col">
      {ENTRIES.map(({ page, label, Icon }) => (
        <button
          key={page}
          type="button"
          data-testid={`settings-entry-${page}`}
          className="flex h-14 w-full items-center gap-3 border-b border-line px-4 text-left text-sm text-fg hover:bg-card-hover"
          onClick={() => navigate(page)}
        >
          <Icon />
          <span className="flex-1">{t(label)}</span>
          <ChevronRightIcon />
        </button>
      ))}
    </div>
  );
}
