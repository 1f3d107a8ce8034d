// The update window: the found release with its notes, then the download with its progress, the
// install, or the failure with a retry. Quit is always at hand, the waiting view included: while
// this window is up the tray and the shortcut no longer bring the other windows back.
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import {
  checkForUpdate as checkForUpdateCommand,
  downloadAndInstallUpdate,
  exit,
  getCurrentWindow,
  listen,
  relaunch,
  type DownloadEvent,
  type UpdateInfo,
} from '../../../shell';
import { fetchLocalizedNotes, formatBytes, parseNotes, pickNotes, splitNotes, type LocalizedNotes } from '../notes';

export const UPDATE_AVAILABLE = 'update-available';
export const RESTART_DELAY_MS = 1000;

type Phase = 'none' | 'confirm' | 'downloading' | 'installing' | 'error';

const RELEASE_ENDPOINTS: readonly string[] = typeof __RELEASE_ENDPOINTS__ !== 'undefined' ? __RELEASE_ENDPOINTS__ : [];

// Pressing the primary button on a drag area (and not inside a part marked no-drag) moves the window.
function onDragAreaMouseDown(e: ReactMouseEvent) {
  if (e.button !== 0 || !(e.target instanceof Element)) return;
  const area = e.target.closest('[data-drag-area], [data-no-drag], button');
  if (!area || !area.hasAttribute('data-drag-area')) return;
  getCurrentWindow()
    .startDragging()
    .catch((err) => console.error('[UpdaterView] Failed to start dragging:', err));
}

function Spinner() {
  return <div className="h-6 w-6 animate-spin rounded-full border-2 border-[#313244] border-t-[#89b4fa]" data-testid="updater-spinner" />;
}

function QuitButton({ onClick, compact }: { onClick(): void; compact?: boolean }) {
  const { t } = useTranslation('updater');
  return (
    <button
      type="button"
      data-testid="updater-quit"
      className={`rounded-lg text-sm text-[#6c7086] transition-colors hover:bg-[#313244] hover:text-[#cdd6f4] ${compact ? 'px-4 py-1.5' : 'px-5 py-2'}`}
      onClick={onClick}
    >
      {t('quit')}
    </button>
  );
}

function NotesDetails({ text }: { text: string }) {
  const blocks = useMemo(() => parseNotes(text), [text]);
  const body = 'text-xs leading-relaxed text-[#bac2de]';
  return (
    <div data-testid="updater-notes-details">
      {blocks.map((b, i): ReactNode => {
        if (b.kind === 'heading')
          return (
            <h4 key={i} className="mt-2 mb-1 text-xs font-semibold text-[#a6adc8]">
              {b.text}
            </h4>
          );
        if (b.kind === 'paragraph')
          return (
            <p key={i} className={body}>
              {b.text}
            </p>
          );
        return (
          <ul key={i} className="ml-4 list-disc space-y-0.5">
            {b.items.map((item, j) => (
              <li key={j} className={body}>
                {item}
              </li>
            ))}
          </ul>
        );
      })}
    </div>
  );
}

export function UpdaterView() {
  const { t, i18n } = useTranslation('updater');
  const [phase, setPhase] = useState<Phase>('none');
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const [percent, setPercent] = useState(0);
  const [totalBytes, setTotalBytes] = useState(0);
  const [downloadedBytes, setDownloadedBytes] = useState(0);
  const [errorText, setErrorText] = useState('');
  const [notesExpanded, setNotesExpanded] = useState(false);
  const [localizedNotes, setLocalizedNotes] = useState<LocalizedNotes | null>(null);
  const mounted = useRef(true);

  const checkForUpdate = useCallback(async () => {
    try {
      const info = await checkForUpdateCommand();
      if (!mounted.current) return;
      setUpdateInfo(info);
      if (!info.available) return;
      void fetchLocalizedNotes(RELEASE_ENDPOINTS).then((notes) => {
        if (mounted.current && notes) setLocalizedNotes(notes);
      });
      setPhase('confirm');
    } catch (e) {
      console.error('Update check failed:', e);
      if (!mounted.current) return;
      setErrorText(String(e));
      setPhase('error');
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    let off: (() => void) | null = null;
    listen(UPDATE_AVAILABLE, () => void checkForUpdate())
      .then((u) => (mounted.current ? (off = u) : u()))
      .catch((e) => console.error('[UpdaterView] Failed to subscribe to events:', e));
    // The back end announces the update once, maybe before this page listened: ask it directly
    // too, once the window is up. The page loads hidden at every start, and a check then would only
    // fetch the release feed a second time beside the back end's own start-up check.
    const checkWhenShown = () => {
      if (document.visibilityState !== 'visible') return;
      document.removeEventListener('visibilitychange', checkWhenShown);
      void checkForUpdate();
    };
    document.addEventListener('visibilitychange', checkWhenShown);
    checkWhenShown();
    return () => {
      mounted.current = false;
      document.removeEventListener('visibilitychange', checkWhenShown);
      off?.();
    };
  }, [checkForUpdate]);

  const quitApp = () => {
    exit(0).catch((e) => console.error('[UpdaterView] Failed to quit:', e));
  };

  const startUpdate = async () => {
    setPhase('downloading');
    setDownloadedBytes(0);
    setPercent(0);
    // A new download announces its own size; the last attempt's must not stand in for an unknown one.
    setTotalBytes(0);
    let received = 0;
    let size = 0;
    const onEvent = (ev: DownloadEvent) => {
      if (!mounted.current) return;
      switch (ev.event) {
        case 'Started': {
          const length = ev.data?.contentLength;
          if (length) {
            size = length;
            setTotalBytes(length);
          }
          break;
        }
        case 'Progress':
          received += ev.data?.chunkLength ?? 0;
          setDownloadedBytes(received);
          if (size > 0) setPercent(Math.min(100, Math.round((received / size) * 100)));
          break;
        case 'Finished':
          setPercent(100);
          setPhase('installing');
          break;
      }
    };
    try {
      await downloadAndInstallUpdate(onEvent);
      if (!mounted.current) return;
      setPhase('installing');
      setTimeout(() => {
        relaunch().catch((e) => console.error('[UpdaterView] Failed to restart:', e));
      }, RESTART_DELAY_MS);
    } catch (e) {
      console.error('Download failed:', e);
      if (!mounted.current) return;
      setErrorText(String(e));
      setPhase('error');
    }
  };

  const retry = () => {
    setErrorText('');
    void checkForUpdate();
  };

  const notesText = localizedNotes ? pickNotes(localizedNotes, i18n.language, null) : (updateInfo?.body ?? null);
  const { summary: notesSummary, details: notesDetails } = splitNotes(notesText);
  const version = updateInfo?.version ?? '';

  if (phase === 'none') {
    return (
      <div className="flex h-screen flex-col items-center justify-center gap-6 bg-[#1e1e2e] text-[#cdd6f4]" data-testid="updater-view" data-phase="none">
        <Spinner />
        <QuitButton onClick={quitApp} compact />
      </div>
    );
  }

  let content: ReactNode;
  if (phase === 'confirm') {
    content = (
      <div className="flex h-full flex-col" data-drag-area="">
        <div className="px-8 pt-8 pb-4" data-drag-area="">
          <h1 className="text-xl font-bold" data-testid="updater-title">
            {t('newVersionAvailable')}
          </h1>
          <div className="mt-2 flex items-baseline gap-3 text-sm">
            <span className="text-[#6c7086]" data-testid="updater-current-version">
              {t('currentVersion', { version: updateInfo?.currentVersion ?? '' })}
            </span>
            <span className="text-[#6c7086]">→</span>
            <span className="font-semibold text-[#89b4fa]" data-testid="updater-new-version">
              {t('newVersion', { version })}
            </span>
          </div>
          <p className="mt-3 text-xs leading-relaxed text-[#f9e2af]">{t('notice')}</p>
        </div>
        {notesSummary && (
          <div className="min-h-0 flex-1 overflow-hidden px-8" data-no-drag="">
            <div className="flex max-h-full flex-col rounded-lg bg-[#181825] p-4" data-testid="updater-notes">
              <div className="mb-2 flex items-center justify-between">
                <span className="text-xs font-semibold text-[#a6adc8]">{t('changelog')}</span>
                {notesDetails && (
                  <button
                    type="button"
                    data-testid="updater-notes-toggle"
                    aria-expanded={notesExpanded}
                    className="text-[#6c7086] hover:text-[#a6adc8]"
                    onClick={() => setNotesExpanded((v) => !v)}
                  >
                    <svg
                      className={`h-3 w-3 transition-transform ${notesExpanded ? 'rotate-180' : ''}`}
                      viewBox="0 0 24 24"
                      fill="none"
                      stroke="currentColor"
                      strokeWidth="2"
                      strokeLinecap="round"
                      strokeLinejoin="round"
                    >
                      <path d="M19 9l-7 7-7-7" />
                    </svg>
                  </button>
                )}
              </div>
              <p className="text-sm text-[#cdd6f4]" data-testid="updater-notes-summary">
                {notesSummary}
              </p>
              {notesExpanded && notesDetails && (
                <div className="mt-3 min-h-0 overflow-y-auto border-t border-[#313244] pt-3">
                  <NotesDetails text={notesDetails} />
                </div>
              )}
            </div>
          </div>
        )}
        <div className="mt-auto flex justify-end gap-3 px-8 py-5" data-no-drag="">
          <QuitButton onClick={quitApp} />
          <button
            type="button"
            data-testid="updater-update-now"
            className="rounded-lg bg-[#89b4fa] px-5 py-2 text-sm font-medium text-[#1e1e2e] transition-colors hover:bg-[#74c7ec]"
            onClick={() => void startUpdate()}
          >
            {t('updateNow')}
          </button>
        </div>
      </div>
    );
  } else if (phase === 'downloading') {
    content = (
      <div className="flex h-full flex-col items-center justify-center gap-6 px-12" data-drag-area="">
        <Spinner />
        <p className="text-sm text-[#a6adc8]">{t('updating', { version })}</p>
        <div className="w-full max-w-80">
          <div className="h-1.5 overflow-hidden rounded-full bg-[#313244]">
            <div
              className="h-full rounded-full bg-[#89b4fa] transition-[width] duration-300"
              style={{ width: `${percent}%` }}
              data-testid="updater-progress-bar"
            />
          </div>
          <p className="mt-2 text-center text-xs text-[#6c7086]" data-testid="updater-progress-text">
            {totalBytes > 0 ? `${formatBytes(downloadedBytes)} / ${formatBytes(totalBytes)} (${percent}%)` : t('downloading')}
          </p>
        </div>
      </div>
    );
  } else if (phase === 'installing') {
    content = (
      <div className="flex h-full flex-col items-center justify-center gap-4" data-drag-area="">
        <Spinner />
        <p className="text-sm text-[#a6adc8]" data-testid="updater-installing">
          {t('installing')}
        </p>
      </div>
    );
  } else {
    content = (
      <div className="flex h-full flex-col items-center justify-center gap-4 px-8" data-drag-area="">
        <svg className="h-8 w-8 text-[#f38ba8]" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round">
          <path d="M12 9v2m0 4h.01m-6.938 4h13.856c1.54 0 2.502-1.667 1.732-3L13.732 4c-.77-1.333-2.694-1.333-3.464 0L3.34 16c-.77 1.333.192 3 1.732 3z" />
        </svg>
        <p className="text-sm text-[#f38ba8]">{t('failed')}</p>
        <p className="max-w-96 text-center text-xs text-[#6c7086]" data-testid="updater-error-text">
          {errorText}
        </p>
        <div className="mt-2 flex gap-3" data-no-drag="">
          <QuitButton onClick={quitApp} compact />
          <button
            type="button"
            data-testid="updater-retry"
            className="rounded-lg bg-[#89b4fa] px-4 py-1.5 text-sm font-medium text-[#1e1e2e] transition-colors hover:bg-[#74c7ec]"
            onClick={retry}
          >
            {t('retry')}
          </button>
        </div>
      </div>
    );
  }

  return (
    <div
      className="h-screen bg-[#1e1e2e] text-[#cdd6f4] select-none"
      data-testid="updater-view"
      data-phase={phase}
      data-drag-area=""
      onMouseDown={onDragAreaMouseDown}
    >
      {content}
    </div>
  );
}
