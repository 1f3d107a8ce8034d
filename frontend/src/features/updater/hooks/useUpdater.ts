// The update window's state: the check (at the back end's announcement, and once when the window is
// first shown), the found release and its notes from the release feed, then the download with its
// progress, the install and the restart, or the failure with its text.
import { useCallback, useEffect, useRef, useState } from 'react';
import { listen } from '../../../shell';
import { downloadAndInstall, getPendingUpdate, restart, type DownloadEvent, type UpdateInfo } from '../api';
import { fetchLocalizedNotes, type LocalizedNotes } from '../notes';

export const UPDATE_AVAILABLE = 'update-available';
export const RESTART_DELAY_MS = 1000;

export type Phase = 'none' | 'confirm' | 'downloading' | 'installing' | 'error';

const RELEASE_ENDPOINTS: readonly string[] = typeof __RELEASE_ENDPOINTS__ !== 'undefined' ? __RELEASE_ENDPOINTS__ : [];

export interface Progress {
  percent: number;
  totalBytes: number;
  downloadedBytes: number;
}

export function useUpdater() {
  const [phase, setPhase] = useState<Phase>('none');
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const [percent, setPercent] = useState(0);
  const [totalBytes, setTotalBytes] = useState(0);
  const [downloadedBytes, setDownloadedBytes] = useState(0);
  const [errorText, setErrorText] = useState('');
  const [localizedNotes, setLocalizedNotes] = useState<LocalizedNotes | null>(null);
  const mounted = useRef(true);

  const checkForUpdate = useCallback(async () => {
    try {
      const info = await getPendingUpdate();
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
      await downloadAndInstall(onEvent);
      if (!mounted.current) return;
      setPhase('installing');
      setTimeout(() => {
        restart().catch((e) => console.error('[UpdaterView] Failed to restart:', e));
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

  const progress: Progress = { percent, totalBytes, downloadedBytes };
  return { phase, updateInfo, localizedNotes, progress, errorText, startUpdate, retry };
}
