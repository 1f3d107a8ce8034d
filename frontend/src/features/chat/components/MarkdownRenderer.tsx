// The renderer of model output as Markdown, loaded by Markdown.tsx on first use. The answer is
// outside input in a page that may call every back-end command, so: raw HTML is dropped, never
// parsed; links open only through the shell's opener and only for http and https; images are
// shown as links (nothing is fetched by drawing an answer); formulas are typeset without trust
// (no \href, \url, \htmlClass ...); diagrams are drawn by the diagram library in its strict mode,
// which sanitises its SVG.
import type { ReactNode } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import rehypeKatex from 'rehype-katex';
import rehypeHighlight from 'rehype-highlight';
import 'katex/dist/katex.min.css';
import { openLink, safeLink } from '../api/links';
import { CodeBlock, type CodeNode } from './CodeBlock';

function Link({ href, children }: { href?: string; children?: ReactNode }) {
  const target = href ? safeLink(href) : null;
  if (!target) return <span data-testid="md-dead-link">{children}</span>;
  return (
    <a
      href={target}
      className="text-blue-400 underline"
      onClick={(e) => {
        e.preventDefault();
        openLink(target);
      }}
    >
      {children}
    </a>
  );
}

const COMPONENTS: Components = {
  a: ({ href, children }) => <Link href={href}>{children}</Link>,
  img: ({ src, alt }) => <Link href={typeof src === 'string' ? src : undefined}>{alt || src}</Link>,
  pre: ({ node, children }) => <CodeBlock node={node as CodeNode | undefined}>{children}</CodeBlock>,
};

// Keeps every address as written; `Link` decides what may be opened.
const keepUrl = (url: string) => url;

export default function MarkdownRenderer({ text }: { text: string }) {
  return (
    <div className="chat-markdown text-sm leading-relaxed" data-testid="md">
      <ReactMarkdown
        skipHtml
        urlTransform={keepUrl}
        remarkPlugins={[remarkGfm, remarkMath]}
        rehypePlugins={[
          [rehypeKatex, { trust: false, throwOnError: false, strict: 'ignore' }],
          [rehypeHighlight, { detect: false }],
        ]}
        components={COMPONENTS}
      >
        {text}
      </ReactMarkdown>
    </div>
  );
}
