// A fenced code block of an answer: a head with the language's name and a copy button over the
// highlighted code. A diagram block is drawn as a diagram instead, on its own and not inside a
// <pre>.
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { CopyButton } from './CopyButton';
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

function languageOf(code: CodeNode | undefined): string | undefined {
  const classes = code?.properties?.className;
  const list = Array.isArray(classes) ? classes.map(String) : [];
  return list.find((c) => c.startsWith('language-'))?.slice('language-'.length);
}

export function CodeBlock({ node, children }: { node?: CodeNode; children?: ReactNode }) {
  const { t } = useTranslation();
  const code = node?.children?.find((c) => c.type === 'element' && c.tagName === 'code');
  const language = languageOf(code);
  const raw = () => (code ? textOf(code) : '').replace(/\n$/, '');
  if (language === 'mermaid') return <MermaidDiagram code={raw()} />;
  return (
    <div className="md-code" data-testid="md-code-block">
      <div className="md-code-head">
        <span data-testid="md-code-language">{language ?? ''}</span>
        <CopyButton text={raw} label={t('common:copyCode')} testId="md-copy-code" />
      </div>
      <pre>{children}</pre>
    </div>
  );
}
