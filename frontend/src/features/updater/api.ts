// The update window's back-end calls: the pending release, its download and install with progress,
// quitting, and the restart into the new version.
import { checkForUpdate, downloadAndInstallUpdate, exit, relaunch } from '../../shell';

export type { DownloadEvent, UpdateInfo } from '../../shell';

export const getPendingUpdate = checkForUpdate;
export const downloadAndInstall = downloadAndInstallUpdate;
export const quit = () => exit(0);
export const restart = relaunch;
