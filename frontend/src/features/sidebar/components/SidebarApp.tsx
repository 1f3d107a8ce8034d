// The sidebar frame: header with the window controls, the chat (kept mounted while other pages
// show) and the page stack, the footer with the editor state and the active model, the dock's
// resize handle, the page's own right-click menu and the new-chat confirmation.
//
// Every hook that talks to the back end runs here, in this order, so that the reads at start go out
// in the same order whatever the children draw; the children only draw and call back.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { listen } from '../../../shell';
import { useAppearance } from '../../../appearance/useAppearance';
import { useBackendLogs } from '../../../hooks/useBackendLogs';
import { useDock } from '../../../hooks/useDock';
import { useFirstRun } from '../../../hooks/useFirstRun';
import { useIPCServerStatus } from '../../../hooks/useIPCServerStatus';
import { useUEConnectionStatus } from '../../../hooks/useUEConnectionStatus';
import { useUEContext } from '../../../hooks/useUEContext';
import { useAppStore } from '../../../state/appStore';
import { useNavigationStore } from '../../../state/navigationStore';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { requestChatInputFocus, useNewChatShortcut } from '../../chat';
import { useHistoryNotice } from '../../history';
import { ModelForm } from '../../settings/components/ModelForm';
import { LLM_MODELS_CHANGED } from '../../settings/events';
import { FirstRunWizard } from '../../wizard/components/FirstRunWizard';
import { McpApprovals } from '../../mcp/components/McpApprovals';
import { contextMenuItems } from '../contextMenu';
import { useActiveModelName } from '../hooks/useActiveModelName';
import { useDockReads } from '../hooks/useDockReads';
import { useFrameActions } from '../hooks/useFrameActions';
import { useResponseLanguage } from '../hooks/useResponseLanguage';
import { useShellSubscription } from '../hooks/useShellSubscription';
import { dockModeOf } from '../modes';
import { ChatPane } from './ChatPane';
import { ContextMenu, useContextMenu } from './ContextMenu';
import { DockResizeHandle } from './DockResizeHandle';
import { PageHeader } from './PageHeader';
import { PageStack } from './PageStack';
import { SidebarFooter } from './SidebarFooter';
import { SidebarHeader } from './SidebarHeader';

// Sent by the tray's settings entry after it showed the sidebar.
export const NAVIGATE_TO_SETTINGS = 'navigate-to-settings';

export function SidebarApp() {
  const { t } = useTranslation();
  useAppearance();
  const responseLanguage = useResponseLanguage();
  const activeModelName = useActiveModelName();
  useBackendLogs();
  useIPCServerStatus();
  useUEConnectionStatus();
  useUEContext();
  const dock = useDock();
  useDockReads(dock);
  const navigate = useNavigationStore((s) => s.navigate);
  const goBack = useNavigationStore((s) => s.goBack);
  useShellSubscription(() => listen(NAVIGATE_TO_SETTINGS, () => navigate('settings')), 'Failed to subscribe to events:');

  const firstRun = useFirstRun();
  const { menu, close: closeMenu } = useContextMenu();
  const actions = useFrameActions(dock);

  const currentPage = useNavigationStore((s) => s.currentPage);
  const isDocked = useAppStore((s) => s.isDocked);
  const dockSide = useAppStore((s) => s.dockSide);
  const canDock = useAppStore((s) => s.canDock);
  const isAlwaysOnTop = useAppStore((s) => s.isAlwaysOnTop);
  const requestNewChat = useAppStore((s) => s.requestNewChat);
  const mode = dockModeOf(isDocked, dockSide);

  const [newChatConfirmOpen, setNewChatConfirmOpen] = useState(false);
  useNewChatShortcut(() => setNewChatConfirmOpen(true));
  useHistoryNotice();

  const items = contextMenuItems({
    zone: menu.zone,
    currentPage,
    mode,
    canDock,
    isAlwaysOnTop,
    t: (k) => t(k),
    actions: {
      newChat: () => setNewChatConfirmOpen(true),
      selectMode: actions.selectMode,
      toggleAlwaysOnTop: actions.togglePin,
      openSettings: actions.openSettings,
      close: actions.hide,
      copy: () => document.execCommand('copy'),
      selectAll: () => document.execCommand('selectAll'),
      goBack,
    },
  });

  return (
    <div className="flex h-screen w-full flex-row overflow-hidden bg-frame text-fg-bright" data-testid="sidebar-app">
      {isDocked && dockSide === 'right' && <DockResizeHandle side="right" dock={dock} />}
      <div className="flex min-w-0 flex-1 flex-col">
        <SidebarHeader mode={mode} actions={actions} onNewChat={() => setNewChatConfirmOpen(true)} />
        <McpApprovals />
        <main className="copilot-chat-container relative flex-1 overflow-hidden">
          <ChatPane visible={currentPage === 'chat'} responseLanguage={responseLanguage} />
          {currentPage !== 'chat' && (
            <div className="flex h-full flex-col" data-context-zone="content">
              <PageHeader />
              <PageStack />
            </div>
          )}
        </main>
        <SidebarFooter activeModelName={activeModelName} />
      </div>
      {isDocked && dockSide === 'left' && <DockResizeHandle side="left" dock={dock} />}
      {!firstRun.isLoading && firstRun.isFirstRun && (
        <FirstRunWizard
          onComplete={() =>
            void firstRun
              .completeFirstRun()
              // The wizard changed the model list over the chat page: the chat and the header read it again.
              .then(() => {
                window.dispatchEvent(new Event(LLM_MODELS_CHANGED));
                requestChatInputFocus();
              })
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
