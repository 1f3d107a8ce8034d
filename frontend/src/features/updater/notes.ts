// The pure parts of the update page: byte counts for the progress caption, the choice of release
// notes by language, the summary/details split and the small notes mark-up.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// "0 B", "1023 B", "1.5 KB", "4.8 MB": one decimal, none when it is 0. Sizes of 1024 TB and more
// stay in TB.
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return '0 B';
  let e = Math.min(UNITS.length - 1, Math.max(0, Math.floor(Math.log(n) / Math.log(1024))));
  let value = Math.round((n / 1024 ** e) * 10) / 10;
  // 1048575 bytes would read "1024 KB": rounding crossed into the next unit.
  if (value >= 1024 && e < UNITS.length - 1) {
    e += 1;
    value = Math.round((n / 1024 ** e) * 10) / 10;
  }
  return `${value} ${UNITS[e]}`;
}

export type LocalizedNotes = Record<string, unknown>;

function present(v: unknown): v is string {
  return typeof v === 'string';
}

// The notes to show: the entry of the page language, of its base language, the English one, the
// first one; without localized notes the release's own body. Null when there is none.
export function pickNotes(localized: LocalizedNotes | null, language: string | undefined, body: string | null | undefined): string | null {
  if (!localized) return body ?? null;
  const lng = language || 'en';
  const candidates = [lng, lng.split('-')[0], 'en'];
  for (const c of candidates) if (present(localized[c])) return localized[c];
  const first = Object.values(localized).find(present);
  return first ?? null;
}

export interface SplitNotes {
  summary: string | null;
  details: string | null;
}

// The first line (trimmed) is the summary; the lines after it, from the first non-blank one, are
// the details.
export function splitNotes(text: string | null): SplitNotes {
  if (text == null) return { summary: null, details: null };
  const lines = text.split('\n');
  const summary = lines[0].trim() || null;
  const rest = lines.slice(1);
  const start = rest.findIndex((l) => l.trim() !== '');
  const details = start < 0 ? null : rest.slice(start).join('\n').trim() || null;
  return { summary, details };
}

export type NotesBlock =
  | { kind: 'heading'; text: string }
  | { kind: 'paragraph'; text: string }
  | { kind: 'list'; items: string[] };

// Headings ("### "), bullet items ("- " or "* ") and paragraphs; a blank line ends a list.
export function parseNotes(text: string): NotesBlock[] {
  const blocks: NotesBlock[] = [];
  let items: string[] = [];
  const endList = () => {
    if (items.length > 0) blocks.push({ kind: 'list', items });
    items = [];
  };
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '') endList();
    else if (line.startsWith('### ')) {
      endList();
      blocks.push({ kind: 'heading', text: line.slice(4) });
    } else if (line.startsWith('- ') || line.startsWith('* ')) items.push(line.slice(2));
    else {
      endList();
      blocks.push({ kind: 'paragraph', text: line });
    }
  }
  endList();
  return blocks;
}

export const NOTES_FETCH_TIMEOUT_MS = 5000;

// Asks each release-manifest address in turn for its `localized_notes`. An address that fails, times
// out, answers an error status or a body that is not JSON is skipped; the first JSON answer ends the
// search, with the notes when it has them as an object.
export async function fetchLocalizedNotes(
  endpoints: readonly string[],
  fetcher: typeof fetch = fetch,
  timeoutMs = NOTES_FETCH_TIMEOUT_MS,
): Promise<LocalizedNotes | null> {
  for (const url of endpoints) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeoutMs);
    let body: unknown;
    try {
      const res = await fetcher(url, { signal: controller.signal, cache: 'no-store' });
      if (!res.ok) continue;
      body = await res.json();
    } catch {
      continue;
    } finally {
      clearTimeout(timer);
    }
    const notes = (body as { localized_notes?: unknown } | null)?.localized_notes;
    if (notes && typeof notes === 'object' && !Array.isArray(notes)) return notes as LocalizedNotes;
    return null;
  }
  return null;
}
