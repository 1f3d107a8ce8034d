// Model output as Markdown (the rules are in MarkdownRenderer.tsx). The renderer, with its Markdown
// parser, formula typesetter and code highlighter, is a chunk of its own, loaded when the first
// answer is drawn: a sidebar that has shown no answer does not hold it. Until it is there, the
// text is shown as it is.
import { lazy, memo, Suspense } from 'react';

export { safeLink } from '../service/links';

const Renderer = lazy(() => import('./markdown/MarkdownRenderer'));

export const Markdown = memo(function Markdown({ text }: { text: string }) {
  return (
    <Suspense
      fallback={
        <div className="chat-markdown whitespace-pre-wrap text-sm leading-relaxed" data-testid="md">
          {text}
        </div>
      }
    >
      <Renderer text={text} />
    </Suspense>
  );
});
