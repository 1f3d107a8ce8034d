// The update check and the download-and-install of a found release, both application commands
// of the back end.
import { Channel } from './bridge';
import { invoke } from './core';
import type { DownloadEvent, UpdateInfo } from './shapes';

export type { DownloadEvent, UpdateInfo };

// Reports the pending update, or checks the release feed when none is pending.
export function checkForUpdate(): Promise<UpdateInfo> {
  return invoke('check_for_update');
}

// Downloads and installs the pending update, reporting progress to `onEvent`. On success the
// program ends before the promise settles; it rejects with the back end's error text otherwise.
export async function downloadAndInstallUpdate(onEvent: (e: DownloadEvent) => void): Promise<void> {
  const channel = new Channel<DownloadEvent>(onEvent);
  try {
    await invoke('download_and_install_update', { onEvent: channel });
  } finally {
    channel.close();
  }
}
