// A diagram of an answer, drawn by the diagram library (its own chunk, fetched on the first
// diagram) in its strict mode, which sanitises its SVG; in the colours of the page's theme.
import { useEffect, useId, useRef, useState } from 'react';

type MermaidApi = typeof import('mermaid').default;
let mermaidLoad: Promise<MermaidApi> | null = null;
function loadMermaid(): Promise<MermaidApi> {
  mermaidLoad ??= import('mermaid').then(({ default: mermaid }) => mermaid);
  return mermaidLoad;
}

const diagramTheme = (): 'default' | 'dark' => (document.documentElement.dataset.theme === 'light' ? 'default' : 'dark');

// The diagram's colours follow the page's theme, also when it changes with the diagram on screen.
function useDiagramTheme(): 'default' | 'dark' {
  const [theme, setTheme] = useState(diagramTheme);
  useEffect(() => {
    const watch = new MutationObserver(() => setTheme(diagramTheme()));
    watch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    return () => watch.disconnect();
  }, []);
  return theme;
}

export function MermaidDiagram({ code }: { code: string }) {
  const id = `mermaid-${useId().replace(/[^a-zA-Z0-9]/g, '')}`;
  const ref = useRef<HTMLDivElement>(null);
  const [failed, setFailed] = useState(false);
  const theme = useDiagramTheme();
  useEffect(() => {
    let live = true;
    loadMermaid()
      .then(async (mermaid) => {
        // Labels as SVG text, not HTML: a label is never parsed as markup, even to measure it.
        mermaid.initialize({ startOnLoad: false, securityLevel: 'strict', theme, htmlLabels: false, flowchart: { htmlLabels: false } });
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
  }, [code, id, theme]);
  return (
    <div className="md-mermaid" data-testid="md-mermaid">
      <div ref={ref} />
      {failed && <pre className="whitespace-pre-wrap text-xs">{code}</pre>}
    </div>
  );
}
