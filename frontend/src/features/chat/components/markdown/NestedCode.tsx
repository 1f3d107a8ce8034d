// A code block inside another block (a list item, a quote), drawn from the syntax tree the block's
// renderer made: the same frame as a block at the margin, or a diagram on its own, never inside a
// <pre>.
import type { ReactNode } from 'react';
import { CodeFrame } from './CodeBlock';
import { MermaidDiagram } from './MermaidDiagram';

// The parts of a syntax-tree node that the block reads.
export interface CodeNode {
  type: string;
  value?: string;
  tagName?: string;
  properties?: { className?: unknown };
  children?: CodeNode[];
}

function textOf(node: CodeNode): string {
  if (node.type === 'text') return node.value ?? '';
  return (node.children ?? []).map(textOf).join('');
}

function languageOf(code: CodeNode | undefined): string {
  const classes = code?.properties?.className;
  const list = Array.isArray(classes) ? classes.map(String) : [];
  return list.find((c) => c.startsWith('language-'))?.slice('language-'.length) ?? '';
}

export function NestedCode({ node, children }: { node?: CodeNode; children?: ReactNode }) {
  const code = node?.children?.find((c) => c.type === 'element' && c.tagName === 'code');
  const raw = () => (code ? textOf(code) : '').replace(/\n$/, '');
  const lang = languageOf(code);
  if (lang === 'mermaid') return <MermaidDiagram code={raw()} />;
  return (
    <CodeFrame lang={lang} raw={raw}>
      {children}
    </CodeFrame>
  );
}
