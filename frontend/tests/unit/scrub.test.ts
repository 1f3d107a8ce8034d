// The privacy filter of page crash reports, as a table of reports and what is sent.
import { describe, expect, it } from 'vitest';
import type { Event } from '@sentry/react';
import { scrubTelemetryEvent } from '../../src/telemetry/scrub';

const withFrames = (...filenames: string[]): Event => ({
  exception: { values: [{ type: 'Error', value: 'boom', stacktrace: { frames: filenames.map((filename) => ({ filename })) } }] },
});

describe('scrubTelemetryEvent', () => {
  const dropped: Array<[string, Event]> = [
    ['drive path in the message', { message: 'cannot open C:\\Users\\x\\file.txt' }],
    ['lower-case drive path', { message: 'see d:\\tmp' }],
    ['home folder path', { message: 'read /home/x/y failed' }],
    ['etc path', { message: '/etc/z' }],
    ['Users path', { message: 'at /Users/bob/a' }],
    ['tagged user_input', { message: 'x', tags: { source: 'user_input' } }],
    ['tagged user_message', { tags: { source: 'user_message' } }],
    ['tagged chat_input', { tags: { source: 'chat_input' } }],
    ['marker in other capitals', { exception: { values: [{ value: 'failed on User Message: hello' }] } }],
    ['marker in a later exception', { exception: { values: [{ value: 'ok' }, { value: 'user message: hi' }] } }],
  ];
  it.each(dropped)('drops a report with a %s', (_name, event) => {
    expect(scrubTelemetryEvent(event)).toBeNull();
  });

  const kept: Array<[string, Event]> = [
    ['system folder in other capitals', { message: 'read /HOME/x/y' }],
    ['drive letter without a following character', { message: 'drive C:\\ only' }],
    ['other tag source', { message: 'x', tags: { source: 'app' } }],
    ['no message at all', {}],
    ['empty message and a drive path only in the exception', { message: '', exception: { values: [{ value: 'C:\\secret\\x' }] } }],
  ];
  it.each(kept)('sends a report with a %s', (_name, event) => {
    expect(scrubTelemetryEvent(event)).toBe(event);
  });

  it('cuts the user folder out of every frame file name', () => {
    const cases: Array<[string, string]> = [
      ['C:\\Users\\Alice\\proj\\app.js', 'proj\\app.js'],
      ['c:\\users\\alice\\proj\\app.js', 'proj\\app.js'],
      ['/Users/bob/src/a.js', 'src/a.js'],
      ['/home/carol/w/b.js', 'w/b.js'],
      ['http://127.0.0.1/assets/sidebar-abc.js', 'http://127.0.0.1/assets/sidebar-abc.js'],
      ['/HOME/dave/c.js', '/HOME/dave/c.js'],
    ];
    const event = withFrames(...cases.map(([from]) => from));
    const sent = scrubTelemetryEvent(event)!;
    expect(sent.exception!.values![0].stacktrace!.frames!.map((f) => f.filename)).toEqual(cases.map(([, to]) => to));
  });

  it('removes every occurrence in one file name, Windows form first', () => {
    const event = withFrames('D:\\Users\\eve\\x\\E:\\Users\\eve\\y.js', '/home/a//Users/b/c.js');
    const frames = scrubTelemetryEvent(event)!.exception!.values![0].stacktrace!.frames!;
    expect(frames.map((f) => f.filename)).toEqual(['x\\y.js', 'c.js']);
  });

  it('leaves frames without a file name alone', () => {
    const event: Event = { exception: { values: [{ value: 'x', stacktrace: { frames: [{ function: 'f' }] } }] } };
    expect(scrubTelemetryEvent(event)!.exception!.values![0].stacktrace!.frames).toEqual([{ function: 'f' }]);
  });
});
