// The frame's header: logo and title (with the editor's project), then new chat, the history, the
// display mode, pin (undocked) or switch side (docked), settings and close. Undocked, it drags the window.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { CloseIcon, GearIcon, HistoryIcon, LogoGlyph, PencilIcon, PinIcon, SwitchSideIcon } from '../../../components/icons';
import { useAppStore } from '../../../state/appStore';
import { useNavigationStore } from '../../../state/navigationStore';
import type { FrameActions } from '../hooks/useFrameActions';
import type { DockMode } from '../modes';
import { ModeMenu } from './ModeMenu';

const iconButton = 'rounded p-1.5 hover:bg-frame-line';

export function SidebarHeader({ mode, actions, onNewChat }: { mode: DockMode; actions: FrameActions; onNewChat(): void }) {
  const { t } = useTranslation();
  const isDocked = useAppStore((s) => s.isDocked);
  const dockSide = useAppStore((s) => s.dockSide);
  const canDock = useAppStore((s) => s.canDock);
  const isAlwaysOnTop = useAppStore((s) => s.isAlwaysOnTop);
  const projectName = useAppStore((s) => s.projectName);
  const [modeMenuOpen, setModeMenuOpen] = useState(false);

  return (
    <header
      className={`flex items-center justify-between border-b border-frame-line bg-frame-bar px-4 py-3 ${isDocked ? 'cursor-default' : 'cursor-move'}`}
      onMouseDown={actions.onHeaderMouseDown}
    >
      <div className="flex min-w-0 shrink items-center gap-2">
        <div className="flex h-6 w-6 shrink-0 items-center justify-center rounded-md bg-gradient-to-br from-brand-from to-brand-to">
          <LogoGlyph />
        </div>
        <span className="truncate text-sm font-medium" data-testid="sidebar-title">
          {projectName ? `Drovelith AI - ${projectName}` : 'Drovelith AI'}
        </span>
      </div>
      <div className="flex shrink-0 items-center gap-1">
        <button type="button" className={iconButton} title={t('common:newChat')} data-testid="new-chat-button" onClick={onNewChat}>
          <PencilIcon />
        </button>
        <button
          type="button"
          className={iconButton}
          title={t('history:openHistory')}
          data-testid="history-button"
          onClick={() => useNavigationStore.getState().navigate('history')}
        >
          <HistoryIcon />
        </button>
        <ModeMenu mode={mode} canDock={canDock} open={modeMenuOpen} setOpen={setModeMenuOpen} onSelect={actions.selectMode} />
        {!isDocked && (
          <button
            type="button"
            data-testid="quick-action-pin"
            title={t(isAlwaysOnTop ? 'common:pinned' : 'common:unpinned')}
            className={`rounded p-1.5 ${isAlwaysOnTop ? 'bg-frame-accent/20 text-frame-accent-text hover:bg-frame-accent/30' : 'hover:bg-frame-line'}`}
            onClick={actions.togglePin}
          >
            <PinIcon on={isAlwaysOnTop} />
          </button>
        )}
        {isDocked && (
          <button
            type="button"
            data-testid="quick-action-switch-side"
            title={t(dockSide === 'left' ? 'common:moveToRight' : 'common:moveToLeft')}
            className={iconButton}
            onClick={actions.switchSide}
          >
            <SwitchSideIcon to={dockSide === 'left' ? 'right' : 'left'} />
          </button>
        )}
        <button type="button" className={iconButton} title={t('sidebar:settings')} data-testid="settings-button" onClick={actions.openSettings}>
          <GearIcon />
        </button>
        <button type="button" className={iconButton} title={t('common:close')} data-testid="close-button" onClick={actions.hide}>
          <CloseIcon />
        </button>
      </div>
    </header>
  );
}
