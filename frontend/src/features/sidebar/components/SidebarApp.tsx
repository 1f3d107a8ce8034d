// The sidebar frame: header with the window controls, the chat (kept mounted while other pages
// show) and the page stack, the footer with the editor state and the active model, the dock's
// resize handle, the page's own right-click menu and the new-chat confirmation.
import { useCallback, useEffect, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { getCurrentWindow, invoke, listen } from '../../../shell';
import { useAppearance } from '../../../appearance/useAppearance';
import { useBackendLogs } from '../../../hooks/useBackendLogs';
import { useDock } from '../../../hooks/useDock';
import { useFirstRun } from '../../../hooks/useFirstRun';
import { useIPCServerStatus } from '../../../hooks/useIPCServerStatus';
import { useUEConnectionStatus } from '../../../hooks/useUEConnectionStatus';
import { useUEContext } from '../../../hooks/useUEContext';
import { useAppStore } from '../../../state/appStore';
import { useNavigationStore } from '../../../state/navigationStore';
import type { AgentSettings, LLMModelConfig } from '../../../state/types';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { ConnectionIndicator } from './ConnectionIndicator';
import { ContextMenu, useContextMenu } from './ContextMenu';
import { contextMenuItems } from '../contextMenu';
import { DockResizeHandle } from './DockResizeHandle';
import { CloseIcon, GearIcon, LogoGlyph, PencilIcon, PinIcon, SwitchSideIcon } from '../../../components/icons';
import { ModeMenu } from './ModeMenu';
import { dockModeOf, selectMode, type DockMode } from '../modes';
import { PageHeader } from './PageHeader';
import { PageStack } from './PageStack';
import { ChatView, LLM_MODELS_CHANGED } from '../../../copilot/ChatView';
import { FirstRunWizard } from '../../wizard/components/FirstRunWizard';
import { ModelForm } from '../../settings/components/ModelForm';

// Sent by the tray's settings entry after it showed the sidebar.
export const NAVIGATE_TO_SETTINGS = 'navigate-to-settings';
// In-page events of the settings pages.
export { LLM_MODELS_CHANGED };
export const AGENT_SETTINGS_CHANGED = 'agent-settings-changed';

// The default model's name, else the first model's, else none.
export function activeModelNameOf(models: LLMModelConfig[]): string | null {
  return (models.find((m) => m.isDefault) ?? models[0])?.name ?? null;
}

const iconButton = 'rounded p-1.5 hover:bg-[#333333]';

function useActiveModelName(): string | null {
  const [name, setName] = useState<string | null>(null);
  useEffect(() => {
    let running = true;
    const read = () => {
      invoke('get_llm_models')
        .then((models) => running && setName(activeModelNameOf(models)))
        .catch(() => {
          // Keeps the name shown.
        });
    };
    read();
    window.addEventListener(LLM_MODELS_CHANGED, read);
    return () => {
      running = false;
      window.removeEventListener(LLM_MODELS_CHANGED, read);
    };
  }, []);
  return name;
}

function useResponseLanguage(): string {
  const [language, setLanguage] = useState('system');
  useEffect(() => {
    let running = true;
    invoke('get_agent_settings')
      .then((s) => {
        if (running && s.responseLanguage) setLanguage(s.responseLanguage);
      })
      .catch(() => {
        // The interface language is used.
      });
    const onChange = (e: Event) => {
      const lang = (e as CustomEvent<AgentSettings | undefined>).detail?.responseLanguage;
      if (lang) setLanguage(lang);
    };
    window.addEventListener(AGENT_SETTINGS_CHANGED, onChange);
    return () => {
      running = false;
      window.removeEventListener(AGENT_SETTINGS_CHANGED, onChange);
    };
  }, []);
  return language;
}

// Subscribes with `listen` while mounted; a subscription that completes after the unmount is undone.
function useShellSubscription(subscribe: () => Promise<() => void>, failure: string): void {
  useEffect(() => {
    let running = true;
    let off: (() => void) | null = null;
    subscribe()
      .then((u) => (running ? (off = u) : u()))
      .catch((e) => console.error(failure, e));
    return () => {
      running = false;
      off?.();
    };
    // The subscription is made once per mount.
  }, []);
}

export function SidebarApp() {
  const { t, i18n } = useTranslation();
  useAppearance();
  const responseLanguage = useResponseLanguage();
  const activeModelName = useActiveModelName();
  useBackendLogs();
  useIPCServerStatus();
  useUEConnectionStatus();
  useUEContext();
  const dock = useDock();

  // The reads at start and on focus: a failure keeps the last known state.
  const refreshDock = useCallback(() => {
    dock.getDockState().catch((e) => console.error('Failed to read dock state:', e));
  }, [dock]);
  useEffect(() => {
    refreshDock();
    dock.checkCanDock().catch((e) => console.error('Failed to check whether the window can dock:', e));
    dock.getAlwaysOnTopState().catch((e) => console.error('Failed to read always on top:', e));
  }, [dock, refreshDock]);
  useShellSubscription(
    () => getCurrentWindow().onFocusChanged((focused) => focused && refreshDock()),
    'Failed to subscribe to focus changes:',
  );
  const navigate = useNavigationStore((s) => s.navigate);
  const goBack = useNavigationStore((s) => s.goBack);
  useShellSubscription(() => listen(NAVIGATE_TO_SETTINGS, () => navigate('settings')), 'Failed to subscribe to events:');

  const firstRun = useFirstRun();
  const { menu, close: closeMenu } = useContextMenu();

  const currentPage = useNavigationStore((s) => s.currentPage);
  const isDocked = useAppStore((s) => s.isDocked);
  const dockSide = useAppStore((s) => s.dockSide);
  const canDock = useAppStore((s) => s.canDock);
  const isAlwaysOnTop = useAppStore((s) => s.isAlwaysOnTop);
  const projectName = useAppStore((s) => s.projectName);
  const requestNewChat = useAppStore((s) => s.requestNewChat);
  const mode = dockModeOf(isDocked, dockSide);

  const [newChatConfirmOpen, setNewChatConfirmOpen] = useState(false);
  const [modeMenuOpen, setModeMenuOpen] = useState(false);

  const onSelectMode = (target: DockMode) => {
    const s = useAppStore.getState();
    void selectMode(target, { isDocked: s.isDocked, dockSide: s.dockSide }, dock);
  };
  const switchSide = () => {
    const target = useAppStore.getState().dockSide === 'left' ? 'right' : 'left';
    dock
      .setDockSide(target)
      .then(() => dock.getDockState())
      .catch((e) => console.error('Failed to switch dock side:', e));
  };
  const togglePin = () => {
    dock.toggleAlwaysOnTop().catch((e) => console.error('Failed to toggle always on top:', e));
  };
  const hide = () => {
    invoke('hide_sidebar').catch((e) => console.error('Failed to hide sidebar:', e));
  };
  const openSettings = () => navigate('settings');

  const onHeaderMouseDown = (e: ReactMouseEvent) => {
    if (e.button !== 0 || useAppStore.getState().isDocked) return;
    if (e.target instanceof Element && e.target.closest('button')) return;
    getCurrentWindow()
      .startDragging()
      .catch((err) => console.error('Failed to start dragging:', err));
  };

  const welcomeLanguage = responseLanguage === 'system' ? i18n.language : responseLanguage;
  const welcome = i18n.getFixedT(welcomeLanguage)('common:aiAssistantInitialMessage');

  const items = contextMenuItems({
    zone: menu.zone,
    currentPage,
    mode,
    canDock,
    isAlwaysOnTop,
    t: (k) => t(k),
    actions: {
      newChat: () => setNewChatConfirmOpen(true),
      selectMode: onSelectMode,
      toggleAlwaysOnTop: togglePin,
      openSettings,
      close: hide,
      copy: () => document.execCommand('copy'),
      selectAll: () => document.execCommand('selectAll'),
      goBack,
    },
  });

  return (
    <div className="flex h-screen w-full flex-row overflow-hidden bg-[#1e1e1e] text-white" data-testid="sidebar-app">
      {isDocked && dockSide === 'right' && <DockResizeHandle side="right" dock={dock} />}
      <div className="flex min-w-0 flex-1 flex-col">
        <header
          className={`flex items-center justify-between border-b border-[#333333] bg-[#252526] px-4 py-3 ${isDocked ? 'cursor-default' : 'cursor-move'}`}
          onMouseDown={onHeaderMouseDown}
        >
          <div className="flex min-w-0 shrink items-center gap-2">
            <div className="flex h-6 w-6 shrink-0 items-center justify-center rounded-md bg-gradient-to-br from-blue-500 to-purple-600">
              <LogoGlyph />
            </div>
            <span className="truncate text-sm font-medium" data-testid="sidebar-title">
              {projectName ? `Drovelith AI - ${projectName}` : 'Drovelith AI'}
            </span>
          </div>
          <div className="flex shrink-0 items-center gap-1">
            <button type="button" className={iconButton} title={t('common:newChat')} data-testid="new-chat-button" onClick={() => setNewChatConfirmOpen(true)}>
              <PencilIcon />
            </button>
            <ModeMenu mode={mode} canDock={canDock} open={modeMenuOpen} setOpen={setModeMenuOpen} onSelect={onSelectMode} />
            {!isDocked && (
              <button
                type="button"
                data-testid="quick-action-pin"
                title={t(isAlwaysOnTop ? 'common:pinned' : 'common:unpinned')}
                className={`rounded p-1.5 ${isAlwaysOnTop ? 'bg-[#0078d4]/20 text-[#4fc3f7] hover:bg-[#0078d4]/30' : 'hover:bg-[#333333]'}`}
                onClick={togglePin}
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
                onClick={switchSide}
              >
                <SwitchSideIcon to={dockSide === 'left' ? 'right' : 'left'} />
              </button>
            )}
            <button type="button" className={iconButton} title={t('sidebar:settings')} data-testid="settings-button" onClick={openSettings}>
              <GearIcon />
            </button>
            <button type="button" className={iconButton} title={t('common:close')} data-testid="close-button" onClick={hide}>
              <CloseIcon />
            </button>
          </div>
        </header>
        <main className="copilot-chat-container relative flex-1 overflow-hidden">
          <div className="h-full w-full" data-testid="chat-container" style={{ display: currentPage === 'chat' ? 'block' : 'none' }}>
            <ChatView
              labels={{
                title: t('common:aiAssistantTitle'),
                initial: welcome,
                placeholder: t('common:chatInputPlaceholder'),
                disclaimer: t('common:chatDisclaimerText'),
              }}
            />
          </div>
          {currentPage !== 'chat' && (
            <div className="flex h-full flex-col" data-context-zone="content">
              <PageHeader />
              <PageStack />
            </div>
          )}
        </main>
        <footer className="flex items-center justify-between gap-2 border-t border-[#333333] bg-[#252526] px-4 py-2 text-xs">
          <ConnectionIndicator />
          {activeModelName && (
            <span className="truncate text-[#888888]" title={activeModelName} data-testid="active-model-name">
              {activeModelName}
            </span>
          )}
        </footer>
      </div>
      {isDocked && dockSide === 'left' && <DockResizeHandle side="left" dock={dock} />}
      {!firstRun.isLoading && firstRun.isFirstRun && (
        <FirstRunWizard
          onComplete={() =>
            void firstRun
              .completeFirstRun()
              // The wizard changed the model list over the chat page: the chat and the header read it again.
              .then(() => window.dispatchEvent(new Event(LLM_MODELS_CHANGED)))
              .catch((e) => console.error('Failed to complete first run:', e))
          }
          ModelForm={ModelForm}
        />
      )}
      <ConfirmDialog
        open={newChatConfirmOpen}
        title={t('common:newChatConfirmTitle')}
        content={t('common:newChatConfirmContent')}
        confirmLabel={t('common:newChatConfirmLabel')}
        cancelLabel={t('common:cancel')}
        onConfirm={() => {
          requestNewChat();
          setNewChatConfirmOpen(false);
        }}
        onCancel={() => setNewChatConfirmOpen(false)}
      />
      <ContextMenu menu={menu} items={items} onClose={closeMenu} />
    </div>
  );
}
