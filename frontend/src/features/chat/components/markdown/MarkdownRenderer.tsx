// The renderer of model output as Markdown, loaded by Markdown.tsx on first use. The answer is
// outside input in a page that may call every back-end command, so: raw HTML is dropped, never
// parsed; links open only through the shell's opener and only for http and https; images are
// shown as links (nothing is fetched by drawing an answer); formulas are typeset without trust
// (no \href, \url, \htmlClass ...); diagrams are drawn by the diagram library in its strict mode,
// which sanitises its SVG. The text is drawn block by block (tools/blocks.ts), fenced code at the
// margin by `CodeBlock`, so that a streaming answer costs no more than its newest block.
import { useRef, type ReactNode } from 'react';
import { Fragment, jsx, jsxs } from 'react/jsx-runtime';
import type { Components } from 'react-markdown';
import { toJsxRuntime, type Components as JsxComponents } from 'hast-util-to-jsx-runtime';
import { unified } from 'unified';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import rehypeKatex from 'rehype-katex';
import rehypeHighlight from 'rehype-highlight';
import 'katex/dist/katex.min.css';
import { useSlice } from './useSlice';
import { BlockScanner } from './blocks';
import { CodeBlock } from './CodeBlock';
import { MarkdownLink as Link } from './MarkdownLink';
import { MermaidDiagram } from './MermaidDiagram';
import { NestedCode, type CodeNode } from './NestedCode';

const COMPONENTS: Components = {
  a: ({ href, children }) => <Link href={href}>{children}</Link>,
  img: ({ src, alt }) => <Link href={typeof src === 'string' ? src : undefined}>{alt || src}</Link>,
  pre: ({ node, children }) => <NestedCode node={node as CodeNode | undefined}>{children}</NestedCode>,
};

// Made once: setting a processor up registers every highlighter grammar, which drawing a block
// must not pay for. Raw HTML is not carried over to the tree at all (remark-rehype drops it), and
// addresses are kept as written: `Link` decides what may be opened.
const processor = unified()
  .use(remarkParse)
  .use(remarkGfm)
  .use(remarkMath)
  .use(remarkRehype, { allowDangerousHtml: false })
  // throwOnError is not in the plugin's type, but reaches the typesetter as before.
  .use(rehypeKatex, { trust: false, throwOnError: false, strict: 'ignore' } as Parameters<typeof rehypeKatex>[0])
  .use(rehypeHighlight, { detect: false })
  .freeze();

function drawBlock(text: string): ReactNode {
  const tree = processor.runSync(processor.parse(text), text);
  return toJsxRuntime(tree, {
    Fragment,
    jsx,
    jsxs,
    components: COMPONENTS as Partial<JsxComponents>,
    ignoreInvalidStyle: true,
    passKeys: true,
    passNode: true,
  });
}

// A block off screen is neither laid out nor painted: a long answer costs the page what is in view.
const BLOCK = 'md-block [contain-intrinsic-size:auto_3rem] [content-visibility:auto]';

// Each block is drawn once (the last one again while it grows), as many per turn as fit in it.
export default function MarkdownRenderer({ text }: { text: string }) {
  const scanner = useRef<BlockScanner | null>(null);
  scanner.current ??= new BlockScanner();
  const drawn = useRef(new Map<number, { text: string; node: ReactNode }>());
  const slice = useSlice();
  const blocks = scanner.current.blocks(text);
  const nodes: ReactNode[] = [];
  for (const [i, b] of blocks.entries()) {
    const f = b.fence;
    if (f) {
      const code = text.slice(f.bodyStart, f.bodyEnd);
      // An unfinished diagram is shown as its text until its fence closes.
      if (f.lang === 'mermaid' && f.closed) nodes.push(<MermaidDiagram key={i} code={code.replace(/\n$/, '')} />);
      else nodes.push(<CodeBlock key={i} lang={f.lang} code={code} />);
      continue;
    }
    const part = text.slice(b.start, b.end);
    const cached = drawn.current.get(i);
    if (cached?.text !== part) {
      if (!slice.left() && cached === undefined) {
        slice.more();
        break;
      }
      drawn.current.set(i, { text: part, node: drawBlock(part) });
    }
    nodes.push(
      <div key={i} className={BLOCK}>
        {drawn.current.get(i)!.node}
      </div>,
    );
  }
  return (
    <div className="chat-markdown text-sm leading-relaxed" data-testid="md">
      {nodes}
    </div>
  );
}
