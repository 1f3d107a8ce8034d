// The code highlighter with its grammars, loaded on first use: registering the grammars fills the
// page's heap, which a page that never shows code (the sidebar at start, waiting for a question)
// should not pay for. Until it is there, code is shown plain.
import { useEffect, useState } from 'react';
import type { createLowlight } from 'lowlight';

export type Highlighter = ReturnType<typeof createLowlight>;

let loaded: Highlighter | null = null;
let loading: Promise<Highlighter> | null = null;

export function loadHighlighter(): Promise<Highlighter> {
  loading ??= import('lowlight').then(({ common, createLowlight }) => (loaded = createLowlight(common)));
  return loading;
}

// The highlighter once loaded; the first call that wants it starts the load and draws again when
// it is done.
export function useHighlighter(wanted: boolean): Highlighter | null {
  const [highlighter, setHighlighter] = useState(loaded);
  useEffect(() => {
    if (highlighter || !wanted) return;
    let live = true;
    loadHighlighter().then(
      (h) => live && setHighlighter(h),
      (e) => console.error('[CodeBlock] Failed to load the highlighter:', e),
    );
    return () => {
      live = false;
    };
  }, [highlighter, wanted]);
  return highlighter;
}
