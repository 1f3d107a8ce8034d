// The shapes the shell's own commands take and answer, in a module without imports so that the
// command table and the facilities that use them do not import each other.

export type DialogKind = 'info' | 'warning' | 'error';

export interface UpdateInfo {
  available: boolean;
  version: string | null;
  currentVersion: string;
  body: string | null;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: undefined };

export interface PhysicalPosition {
  x: number;
  y: number;
}
