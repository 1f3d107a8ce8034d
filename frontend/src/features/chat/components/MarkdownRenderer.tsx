// The renderer of model output as Markdown, loaded by Markdown.tsx on first use. The answer is
// outside input in a page that may call every back-end command, so: raw HTML is dropped, never
// parsed; links open only through the shell's opener and only for http and https; images are
// shown as links (nothing is fetched by drawing an answer); formulas are typeset without trust
// (no \href, \url, \htmlClass ...); diagrams are drawn by the diagram library in its strict mode,
// which sanitises its SVG.
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import rehypeKatex from 'rehype-katex';
import rehypeHighlight from 'rehype-highlight';
import 'katex/dist/katex.min.css';
import { openLink, safeLink } from '../api/links';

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

type MermaidApi = typeof import('mermaid').default;
let mermaidLoad: Promise<MermaidApi> | null = null;
function loadMermaid(): Promise<MermaidApi> {
  mermaidLoad ??= import('mermaid').then(({ default: mermaid }) => {
    // Labels as SVG text, not HTML: a label is never parsed as markup, even to measure it.
    mermaid.initialize({ startOnLoad: false, securityLevel: 'strict', theme: 'dark', htmlLabels: false, flowchart: { htmlLabels: false } });
    return mermaid;
  });
  return mermaidLoad;
}

function MermaidDiagram({ code }: { code: string }) {
  const id = `mermaid-${useId().replace(/[^a-zA-Z0-9]/g, '')}`;
  const ref = useRef<HTMLDivElement>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    loadMermaid()
      .then(async (mermaid) => {
        // An answer still streaming often holds half a diagram: show its text until it parses.
        if (!(await mermaid.parse(code, { suppressErrors: true }))) {
          if (live) setFailed(true);
          return;
        }
        const { svg } = await mermaid.render(id, code);
        if (!live || !ref.current) return;
        ref.current.innerHTML = svg;
        setFailed(false);
      })
      .catch(() => live && setFailed(true));
    return () => {
      live = false;
    };
  }, [code, id]);
  return (
    <div className="my-2 overflow-x-auto" data-testid="md-mermaid">
      <div ref={ref} />
      {failed && <pre className="text-xs">{code}</pre>}
    </div>
  );
}

const COMPONENTS: Components = {
  a: ({ href, children }) => <Link href={href}>{children}</Link>,
  img: ({ src, alt }) => <Link href={typeof src === 'string' ? src : undefined}>{alt || src}</Link>,
  code: ({ className, children }) => {
    const language = /language-(\S+)/.exec(className ?? '')?.[1];
    if (language === 'mermaid') return <MermaidDiagram code={String(children).replace(/\n$/, '')} />;
    return <code className={className}>{children}</code>;
  },
  pre: ({ children }) => <pre className="my-2 overflow-x-auto rounded bg-[#0F172A] p-2 text-xs">{children}</pre>,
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
