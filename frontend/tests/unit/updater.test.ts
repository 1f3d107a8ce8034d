// The update page's pure parts: byte captions, the choice of localized notes, the summary split,
// the notes mark-up and the manifest search.
import { describe, expect, it } from 'vitest';
import { fetchLocalizedNotes, formatBytes, parseNotes, pickNotes, splitNotes } from '../../src/features/updater/notes';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [5_000_000, '4.8 MB'],
    [1_048_576, '1 MB'],
    [1_048_575, '1 MB'],
    [3 * 1024 ** 3, '3 GB'],
    [1024 ** 4, '1 TB'],
    [2.5 * 1024 ** 4, '2.5 TB'],
    [2048 * 1024 ** 4, '2048 TB'],
  ])('%d bytes read %s', (n, text) => expect(formatBytes(n)).toBe(text));
});

describe('pickNotes', () => {
  const both = { zh: '中文', en: 'English' };
  it.each([
    [both, 'zh-CN', 'the base language', '中文'],
    [both, 'fr', 'English when the language has none', 'English'],
    [{ ja: '日本語' }, 'zh-CN', 'the first entry otherwise', '日本語'],
    [{ 'zh-TW': '繁體', zh: '中文' }, 'zh-TW', 'the exact language first', '繁體'],
    [{ en: '', ja: 'x' }, 'en', 'an empty text counts as present', ''],
    [{ en: null, ja: 'x' }, 'en', 'null counts as missing', 'x'],
  ])('%j for %s: %s', (notes, lng, _why, text) => expect(pickNotes(notes, lng, 'body')).toBe(text));

  it('uses the release body without localized notes, and English without a language', () => {
    expect(pickNotes(null, 'en', 'body')).toBe('body');
    expect(pickNotes(null, 'en', null)).toBeNull();
    expect(pickNotes({ en: 'E', de: 'D' }, undefined, null)).toBe('E');
    expect(pickNotes({}, 'en', 'body')).toBeNull();
  });
});

describe('splitNotes', () => {
  it.each([
    ['One line', 'One line', null],
    ['  Title  \n\n\n  a\n  b  ', 'Title', 'a\n  b'],
    ['   \nSecond', null, 'Second'],
    ['Title\n   \n  ', 'Title', null],
  ])('%j', (text, summary, details) => expect(splitNotes(text)).toEqual({ summary, details }));
});

describe('parseNotes', () => {
  it('builds headings, lists ended by blank and other lines, and paragraphs', () => {
    expect(parseNotes('### New\n- a\n* b\n\n- c\ntext\n### End')).toEqual([
      { kind: 'heading', text: 'New' },
      { kind: 'list', items: ['a', 'b'] },
      { kind: 'list', items: ['c'] },
      { kind: 'paragraph', text: 'text' },
      { kind: 'heading', text: 'End' },
    ]);
    expect(parseNotes('-not an item\n**bold**')).toEqual([
      { kind: 'paragraph', text: '-not an item' },
      { kind: 'paragraph', text: '**bold**' },
    ]);
  });
});

describe('fetchLocalizedNotes', () => {
  const json = (body: unknown, status = 200) => new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });

  it('skips failures, error statuses and non-JSON bodies, and stops at the first JSON answer', async () => {
    const asked: string[] = [];
    const answers: Record<string, () => Response> = {
      a: () => {
        throw new TypeError('network');
      },
      b: () => json({ localized_notes: { en: 'x' } }, 500),
      c: () => json('not json'),
      d: () => json({ localized_notes: { en: 'found' } }),
      e: () => json({ localized_notes: { en: 'never' } }),
    };
    const fetcher = (async (url: string) => {
      asked.push(url);
      return answers[url]();
    }) as unknown as typeof fetch;
    expect(await fetchLocalizedNotes(['a', 'b', 'c', 'd', 'e'], fetcher)).toEqual({ en: 'found' });
    expect(asked).toEqual(['a', 'b', 'c', 'd']);
  });

  it('ends with nothing at a JSON answer without notes, or whose notes are not an object', async () => {
    for (const body of [{ version: '1' }, { localized_notes: ['x'] }, null]) {
      const asked: string[] = [];
      const fetcher = (async (url: string) => {
        asked.push(url);
        return json(body);
      }) as unknown as typeof fetch;
      expect(await fetchLocalizedNotes(['a', 'b'], fetcher)).toBeNull();
      expect(asked).toEqual(['a']);
    }
  });

  it('gives up on an address that does not answer within the time limit', async () => {
    const fetcher = ((url: string, init: RequestInit) =>
      url === 'slow'
        ? new Promise((_, reject) => init.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))))
        : Promise.resolve(json({ localized_notes: { en: 'fast' } }))) as unknown as typeof fetch;
    expect(await fetchLocalizedNotes(['slow', 'fast'], fetcher, 5)).toEqual({ en: 'fast' });
  });
});
