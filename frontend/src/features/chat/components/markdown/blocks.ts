// Splits a streaming answer into top-level Markdown blocks, so that the renderer parses each
// finished block once and only the last one again as text arrives. A block ends at a blank line
// followed by an unindented line, and a fenced code block at the margin is a block of its own
// (its blank lines and everything inside do not split it; nor do those of a $$ formula or of a
// fence inside a list item). Lists parted by blank lines become separate lists, and a reference
// definition applies only in its block: the price of not parsing the whole text on every delta.
//
// The scanner resumes where it stopped when the text grows at its end, so a long answer is read
// once in all; any other change starts it over.

export interface Block {
  start: number;
  end: number;
  // A fence at the margin: its language, where its body starts and ends, whether it was closed.
  fence?: { lang: string; bodyStart: number; bodyEnd: number; closed: boolean };
}

interface Fence {
  char: string;
  len: number;
}

const FENCE = /^( {0,3})(`{3,}|~{3,})([^\n]*)$/;

function opening(line: string): (Fence & { indent: number; info: string }) | null {
  const m = FENCE.exec(line);
  if (!m) return null;
  if (m[2][0] === '`' && m[3].includes('`')) return null;
  return { char: m[2][0], len: m[2].length, indent: m[1].length, info: m[3].trim() };
}

function closes(line: string, f: Fence): boolean {
  const t = line.replace(/^ {0,3}/, '');
  if (!t.startsWith(f.char.repeat(f.len))) return false;
  return t.replace(new RegExp(`^\\${f.char}+`), '').trim() === '';
}

const blank = (line: string) => line.trim() === '';

export class BlockScanner {
  private text = '';
  // Start of the first line not yet read (only whole lines are read).
  private pos = 0;
  private done: Block[] = [];
  private cur: Block | null = null;
  // The fence of the current block: at the margin (its own block) or inside a Markdown block.
  private fence: Fence | null = null;
  private inMath = false;
  private blankSeen = false;

  // The blocks of `text`: all but the last are final.
  blocks(text: string): Block[] {
    if (!text.startsWith(this.text)) this.reset();
    this.text = text;
    for (let nl = text.indexOf('\n', this.pos); nl !== -1; nl = text.indexOf('\n', this.pos)) {
      this.line(this.pos, nl);
      this.pos = nl + 1;
    }
    return this.provisional();
  }

  private reset(): void {
    this.pos = 0;
    this.done = [];
    this.cur = null;
    this.fence = null;
    this.inMath = false;
    this.blankSeen = false;
  }

  private close(): void {
    if (this.cur) this.done.push(this.cur);
    this.cur = null;
    this.fence = null;
    this.inMath = false;
    this.blankSeen = false;
  }

  // Reads the whole line [ls, le), `le` being its line feed.
  private line(ls: number, le: number): void {
    const line = this.text.slice(ls, le);
    const cur = this.cur;
    if (cur && this.fence) {
      cur.end = le + 1;
      if (!closes(line, this.fence)) return;
      if (cur.fence) {
        cur.fence.bodyEnd = ls;
        cur.fence.closed = true;
        this.close();
      } else this.fence = null;
      return;
    }
    if (cur && this.inMath) {
      cur.end = le + 1;
      if (line.trim().endsWith('$$')) this.inMath = false;
      return;
    }
    if (blank(line)) {
      if (cur) {
        cur.end = le + 1;
        this.blankSeen = true;
      }
      return;
    }
    const open = opening(line);
    const indented = /^\s/.test(line);
    if (open && (!cur || !indented)) {
      this.close();
      this.cur = { start: ls, end: le + 1, fence: { lang: open.info.split(/\s+/)[0] ?? '', bodyStart: le + 1, bodyEnd: le + 1, closed: false } };
      this.fence = open;
      return;
    }
    if (cur && this.blankSeen && !indented) this.close();
    if (!this.cur) this.cur = { start: ls, end: le + 1 };
    else this.cur.end = le + 1;
    this.blankSeen = false;
    if (open) this.fence = open;
    const t = line.trim();
    if (t.startsWith('$$') && (t === '$$' || !t.slice(2).endsWith('$$'))) this.inMath = true;
  }

  // The final blocks, then the current one with the line still being written.
  private provisional(): Block[] {
    const end = this.text.length;
    const tail = this.text.slice(this.pos);
    const out = this.done.slice();
    const cur = this.cur;
    if (cur) {
      const startsNew = tail !== '' && this.blankSeen && !this.fence && !this.inMath && !/^\s/.test(tail);
      if (startsNew) {
        out.push(cur, { start: this.pos, end });
      } else {
        const last: Block = { ...cur, end };
        // A closing line without its line feed closes the fence (the answer may end there).
        if (cur.fence && this.fence) {
          const closed = tail !== '' && closes(tail, this.fence);
          last.fence = { ...cur.fence, bodyEnd: closed ? this.pos : end, closed };
        }
        out.push(last);
      }
    } else if (tail !== '') {
      out.push({ start: this.pos, end });
    }
    return out;
  }
}
