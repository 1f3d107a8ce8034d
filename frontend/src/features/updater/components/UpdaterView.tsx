// The update window: the found release with its notes, then the download with its progress, the
// install, or the failure with a retry. Quit is always at hand, the waiting view included: while
// this window is up the tray and the shortcut no longer bring the other windows back.
import { useState, type MouseEvent as ReactMouseEvent, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { getCurrentWindow } from '../../../shell';
import { quit } from '../api';
import { useUpdater } from '../hooks/useUpdater';
import { pickNotes, splitNotes } from '../notes';
import { QuitButton, Spinner } from './parts';
import { ConfirmView, DownloadingView, ErrorView, InstallingView } from './PhaseViews';

// Pressing the primary button on a drag area (and not inside a part marked no-drag) moves the window.
function onDragAreaMouseDown(e: ReactMouseEvent) {
  if (e.button !== 0 || !(e.target instanceof Element)) return;
  const area = e.target.closest('[data-drag-area], [data-no-drag], button');
  if (!area || !area.hasAttribute('data-drag-area')) return;
  getCurrentWindow()
    .startDragging()
    .catch((err) => console.error('[UpdaterView] Failed to start dragging:', err));
}

const quitApp = () => {
  quit().catch((e) => console.error('[UpdaterView] Failed to quit:', e));
};

export function UpdaterView() {
  const { i18n } = useTranslation('updater');
  const { phase, updateInfo, localizedNotes, progress, errorText, startUpdate, retry } = useUpdater();
  const [notesExpanded, setNotesExpanded] = useState(false);

  const notesText = localizedNotes ? pickNotes(localizedNotes, i18n.language, null) : (updateInfo?.body ?? null);
  const { summary: notesSummary, details: notesDetails } = splitNotes(notesText);
  const version = updateInfo?.version ?? '';

  if (phase === 'none') {
    return (
      <div className="flex h-screen flex-col items-center justify-center gap-6 bg-update-bg text-update-fg" data-testid="updater-view" data-phase="none">
        <Spinner />
        <QuitButton onClick={quitApp} compact />
      </div>
    );
  }

  let content: ReactNode;
  if (phase === 'confirm') {
    content = (
      <ConfirmView
        updateInfo={updateInfo}
        notesSummary={notesSummary}
        notesDetails={notesDetails}
        notesExpanded={notesExpanded}
        onToggleNotes={() => setNotesExpanded((v) => !v)}
        onQuit={quitApp}
        onUpdate={() => void startUpdate()}
      />
    );
  } else if (phase === 'downloading') {
    content = <DownloadingView version={version} progress={progress} />;
  } else if (phase === 'installing') {
    content = <InstallingView />;
  } else {
    content = <ErrorView errorText={errorText} onQuit={quitApp} onRetry={retry} />;
  }

  return (
    <div
      className="h-screen bg-update-bg text-update-fg select-none"
      data-testid="updater-view"
      data-phase={phase}
      data-drag-area=""
      onMouseDown={onDragAreaMouseDown}
    >
      {content}
    </div>
  );
}
