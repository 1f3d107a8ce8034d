// The privacy filter that every crash report of the pages passes just before it is sent.
//
// A report is dropped when its message names a local path, when it is tagged as carrying user
// input, or when an exception text holds a user message; the user's folder is cut out of every
// stack-frame file name of what is sent. Breadcrumbs travel inside reports and are not filtered
// on their own. Pure functions; safe to call from anywhere.

// A drive path: a letter, a colon, a backslash and at least one more non-blank character.
export const DRIVE_PATH = /[A-Z]:\\[^\s]+/i;
// A path under a system folder, anywhere in the text; case matters (/HOME/ is not one).
export const SYSTEM_FOLDER_PATH = /\/(?:home|Users|tmp|var|opt|etc|mnt)\/[^\s]+/;
// Values of the tag `source` that mark a report as carrying what the user typed.
export const USER_INPUT_SOURCES = ['user_input', 'user_message', 'chat_input'];
// Marker of a user message inside an exception text, in any capitals.
export const USER_MESSAGE_MARKER = /user message:/i;
// The user's folder in a file name, Windows form and the other form; every occurrence goes.
export const WINDOWS_USER_FOLDER = /[A-Z]:\\Users\\[^\\]+\\/gi;
export const OTHER_USER_FOLDER = /\/(?:home|Users)\/[^/]+\//g;

import type { Event } from '@sentry/react';

// Returns the report to send (its frame file names scrubbed in place), or null to drop it.
export function scrubTelemetryEvent<E extends Event>(event: E): E | null {
  if (event.message && (DRIVE_PATH.test(event.message) || SYSTEM_FOLDER_PATH.test(event.message))) {
    return null;
  }
  const source = event.tags?.source;
  if (typeof source === 'string' && USER_INPUT_SOURCES.includes(source)) return null;
  const values = event.exception?.values ?? [];
  if (values.some((v) => typeof v.value === 'string' && USER_MESSAGE_MARKER.test(v.value))) return null;
  for (const v of values) {
    for (const frame of v.stacktrace?.frames ?? []) {
      if (typeof frame.filename === 'string') {
        frame.filename = frame.filename.replace(WINDOWS_USER_FOLDER, '').replace(OTHER_USER_FOLDER, '');
      }
    }
  }
  return event;
}
