// The update window's views by phase: the found release, the download's progress, the install and
// the failure. Each is a drag area except where marked no-drag.
import { useTranslation } from 'react-i18next';
import type { UpdateInfo } from '../api';
import type { Progress } from '../hooks/useUpdater';
import { formatBytes } from '../notes';
import { QuitButton, Spinner } from './parts';
import { ReleaseNotes } from './ReleaseNotes';

const primaryButton = 'rounded-lg bg-update-accent text-sm font-medium text-update-bg transition-colors hover:bg-update-accent-hover';

export function ConfirmView(props: {
  updateInfo: UpdateInfo | null;
  notesSummary: string | null;
  notesDetails: string | null;
  notesExpanded: boolean;
  onToggleNotes(): void;
  onQuit(): void;
  onUpdate(): void;
}) {
  const { t } = useTranslation('updater');
  const version = props.updateInfo?.version ?? '';
  return (
    <div className="flex h-full flex-col" data-drag-area="">
      <div className="px-8 pt-8 pb-4" data-drag-area="">
        <h1 className="text-xl font-bold" data-testid="updater-title">
          {t('newVersionAvailable')}
        </h1>
        <div className="mt-2 flex items-baseline gap-3 text-sm">
          <span className="text-update-faint" data-testid="updater-current-version">
            {t('currentVersion', { version: props.updateInfo?.currentVersion ?? '' })}
          </span>
          <span className="text-update-faint">→</span>
          <span className="font-semibold text-update-accent" data-testid="updater-new-version">
            {t('newVersion', { version })}
          </span>
        </div>
        <p className="mt-3 text-xs leading-relaxed text-update-notice">{t('notice')}</p>
      </div>
      {props.notesSummary && (
        <ReleaseNotes summary={props.notesSummary} details={props.notesDetails} expanded={props.notesExpanded} onToggle={props.onToggleNotes} />
      )}
      <div className="mt-auto flex justify-end gap-3 px-8 py-5" data-no-drag="">
        <QuitButton onClick={props.onQuit} />
        <button type="button" data-testid="updater-update-now" className={`${primaryButton} px-5 py-2`} onClick={props.onUpdate}>
          {t('updateNow')}
        </button>
      </div>
    </div>
  );
}

export function DownloadingView({ version, progress }: { version: string; progress: Progress }) {
  const { t } = useTranslation('updater');
  const { percent, totalBytes, downloadedBytes } = progress;
  return (
    <div className="flex h-full flex-col items-center justify-center gap-6 px-12" data-drag-area="">
      <Spinner />
      <p className="text-sm text-update-muted">{t('updating', { version })}</p>
      <div className="w-full max-w-80">
        <div className="h-1.5 overflow-hidden rounded-full bg-update-line">
          <div className="h-full rounded-full bg-update-accent transition-[width] duration-300" style={{ width: `${percent}%` }} data-testid="updater-progress-bar" />
        </div>
        <p className="mt-2 text-center text-xs text-update-faint" data-testid="updater-progress-text">
          {totalBytes > 0 ? `${formatBytes(downloadedBytes)} / ${formatBytes(totalBytes)} (${percent}%)` : t('downloading')}
        </p>
      </div>
    </div>
  );
}

export function InstallingView() {
  const { t } = useTranslation('updater');
  return (
    <div className="flex h-full flex-col items-center justify-center gap-4" data-drag-area="">
      <Spinner />
      <p className="text-sm text-update-muted" data-testid="updater-installing">
        {t('installing')}
      </p>
    </div>
  );
}

export function ErrorView({ errorText, onQuit, onRetry }: { errorText: string; onQuit(): void; onRetry(): void }) {
  const { t } = useTranslation('updater');
  return (
    <div className="flex h-full flex-col items-center justify-center gap-4 px-8" data-drag-area="">
      <svg className="h-8 w-8 text-update-danger" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round">
        <path d="M12 9v2m0 4h.01m-6.938 4h13.856c1.54 0 2.502-1.667 1.732-3L13.732 4c-.77-1.333-2.694-1.333-3.464 0L3.34 16c-.77 1.333.192 3 1.732 3z" />
      </svg>
      <p className="text-sm text-update-danger">{t('failed')}</p>
      <p className="max-w-96 text-center text-xs text-update-faint" data-testid="updater-error-text">
        {errorText}
      </p>
      <div className="mt-2 flex gap-3" data-no-drag="">
        <QuitButton onClick={onQuit} compact />
        <button type="button" data-testid="updater-retry" className={`${primaryButton} px-4 py-1.5`} onClick={onRetry}>
          {t('retry')}
        </button>
      </div>
    </div>
  );
}
