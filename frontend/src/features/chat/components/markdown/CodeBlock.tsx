// A fenced code block at the margin of an answer: a head with the language's name and a copy
// button (the raw code) over the code. Its text is highlighted in pieces of whole lines, each
// once: while a long block streams only its last piece is highlighted again.
// A piece ends at a blank line after PIECE_LINES lines, or at MAX_PIECE_LINES, so that a
// construct spanning lines (a comment, a string) is rarely cut. Only the pieces that have been on
// the screen are highlighted. The grammars come with the highlighter on first use; until then the
// code is shown plain.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Fragment, jsx, jsxs } from 'react/jsx-runtime';
import { toJsxRuntime } from 'hast-util-to-jsx-runtime';
import { CopyButton } from '../CopyButton';
import { useHighlighter, type Highlighter } from './highlighter';
import { useSlice } from './useSlice';

// Each piece is a box of its own that is neither laid out nor painted off screen, as wide as the
// longest line so that the block still scrolls sideways.
const PIECE = 'block w-max min-w-full [contain-intrinsic-size:auto_20rem] [content-visibility:auto]';
const PIECE_LINES = 80;
const MAX_PIECE_LINES = 200;

export function pieces(code: string): string[] {
  const out: string[] = [];
  let start = 0;
  let lines = 0;
  for (let nl = code.indexOf('\n'); nl !== -1; nl = code.indexOf('\n', nl + 1)) {
    lines += 1;
    const blankNext = code.startsWith('\n', nl + 1);
    if ((lines >= PIECE_LINES && blankNext) || lines >= MAX_PIECE_LINES) {
      out.push(code.slice(start, nl + 1));
      start = nl + 1;
      lines = 0;
    }
  }
  if (start < code.length) out.push(code.slice(start));
  return out;
}

function highlighted(lowlight: Highlighter, lang: string, text: string): ReactNode {
  if (!lang || !lowlight.registered(lang)) return text;
  return toJsxRuntime(lowlight.highlight(lang, text, { prefix: 'hljs-' }), { Fragment, jsx, jsxs });
}

// The frame of every code block, also one nested in a list or a quote.
export function CodeFrame({ lang, raw, children }: { lang: string; raw: () => string; children: ReactNode }) {
  const { t } = useTranslation();
  return (
    <div className="md-code" data-testid="md-code-block">
      <div className="md-code-head">
        <span data-testid="md-code-language">{lang}</span>
        <CopyButton text={raw} label={t('common:copyCode')} testId="md-copy-code" />
      </div>
      <pre>{children}</pre>
    </div>
  );
}

// The pieces on the screen, which are the ones highlighted: a long block costs the page what is
// read of it, not its length. Where no observer exists, every piece counts as shown.
function useShownPieces(): { shown(i: number): boolean; ref(i: number): (el: HTMLElement | null) => void } {
  const observed = typeof IntersectionObserver !== 'undefined';
  const [shown, setShown] = useState<ReadonlySet<number>>(() => new Set());
  const elements = useRef<Array<HTMLElement | null>>([]);
  const refs = useRef<Array<(el: HTMLElement | null) => void>>([]);
  const observer = useRef<IntersectionObserver | null>(null);
  useEffect(() => {
    if (!observed) return;
    const o = new IntersectionObserver((entries) => {
      const seen = entries.filter((e) => e.isIntersecting).map((e) => Number((e.target as HTMLElement).dataset.piece));
      if (seen.length > 0) setShown((prev) => (seen.every((i) => prev.has(i)) ? prev : new Set([...prev, ...seen])));
    });
    observer.current = o;
    for (const el of elements.current) if (el) o.observe(el);
    return () => {
      o.disconnect();
      observer.current = null;
    };
  }, [observed]);
  return {
    shown: (i) => !observed || shown.has(i),
    ref: (i) =>
      (refs.current[i] ??= (el) => {
        const old = elements.current[i];
        if (old === el) return;
        if (old) observer.current?.unobserve(old);
        elements.current[i] = el;
        if (el) observer.current?.observe(el);
      }),
  };
}

// A piece is highlighted once it is on the screen, in the turn that has time for it; until then it
// is shown plain.
export function CodeBlock({ lang, code }: { lang: string; code: string }) {
  const slice = useSlice();
  const lowlight = useHighlighter(lang !== '');
  const pieceShown = useShownPieces();
  const drawn = useRef(new Map<number, { text: string; node: ReactNode }>());
  const body = code.replace(/\n$/, '');
  const nodes = pieces(body).map((text, i) => {
    const cached = drawn.current.get(i);
    if (cached?.text === text) return cached.node;
    if (!lowlight || !pieceShown.shown(i)) return text;
    if (!slice.left()) {
      slice.more();
      return text;
    }
    const node = highlighted(lowlight, lang, text);
    drawn.current.set(i, { text, node });
    return node;
  });
  return (
    <CodeFrame lang={lang} raw={() => body}>
      <code className={lang ? `hljs language-${lang}` : undefined}>
        {nodes.map((n, i) => (
          <span key={i} ref={pieceShown.ref(i)} data-piece={i} className={PIECE}>
            {n}
          </span>
        ))}
      </code>
    </CodeFrame>
  );
}
