// A diagram drawn by the diagram library in its strict mode, which sanitises its SVG; the library
// is a chunk of its own, fetched with the first diagram.
import { useEffect, useId, useRef, useState } from 'react';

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

export function MermaidDiagram({ code }: { code: string }) {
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
