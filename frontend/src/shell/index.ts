// The only way the pages reach the back end: commands, events, channels and the shell's facilities.
export { Channel, isShellHost, currentLabel, NO_HOST_ERROR } from './bridge';
export type { HostObject } from './bridge';
export { invoke } from './core';
export type { AppCommands, CommandName, CommandArgs, CommandResult, NoArgs } from './commands';
export { listen, emit } from './event';
export type { EventHandler, UnlistenFn } from './event';
export { getCurrentWindow, ShellWindow, WINDOW_MOVED, WINDOW_FOCUS_CHANGED } from './window';
export type { PhysicalPosition } from './window';
export { confirm } from './dialog';
export type { ConfirmOptions, DialogKind } from './dialog';
export { openUrl } from './opener';
export { exit, relaunch } from './process';
export { getVersion } from './app';
export { Store } from './store';
export { checkForUpdate, downloadAndInstallUpdate } from './updater';
export type { UpdateInfo, DownloadEvent } from './updater';
