// A fenced code block at the margin of an answer: a head with the language's name and a copy
// button (the raw code) over the code. Its text is highlighted in pieces of whole lines, each
// once: while a long block streams only its last piece is highlighted again.
// A piece ends at a blank line after PIECE_LINES lines, or at MAX_PIECE_LINES, so that a
// construct spanning lines (a comment, a string) is rarely cut. The grammars come with the
// highlighter on first use; until then the code is shown plain.
import { useRef, type ReactNode } from 'react';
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

// A piece is highlighted in the turn that has time for it; until then it is shown plain.
export function CodeBlock({ lang, code }: { lang: string; code: string }) {
  const slice = useSlice();
  const lowlight = useHighlighter(lang !== '');
  const drawn = useRef(new Map<number, { text: string; node: ReactNode }>());
  const body = code.replace(/\n$/, '');
  const nodes = pieces(body).map((text, i) => {
    const cached = drawn.current.get(i);
    if (cached?.text === text) return cached.node;
    if (!lowlight) return text;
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
          <span key={i} className={PIECE}>
            {n}
          </span>
        ))}
      </code>
    </CodeFrame>
  );
}
