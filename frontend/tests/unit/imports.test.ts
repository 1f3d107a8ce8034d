// The page modules import one another without a circle: a circle makes the order in which modules
// run depend on which one a page imports first, and hides which layer builds on which. And a
// feature reaches the back end through its api module only, so that its commands are in one list.
import { readdirSync, readFileSync, statSync, existsSync } from 'node:fs';
import { basename, dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), '../../src');

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    if (e.isDirectory()) return sources(p);
    return /\.tsx?$/.test(e.name) ? [p] : [];
  });
}

function resolveImport(from: string, spec: string): string | null {
  if (!spec.startsWith('.')) return null;
  const base = resolve(dirname(from), spec);
  for (const c of [base, `${base}.ts`, `${base}.tsx`, join(base, 'index.ts'), join(base, 'index.tsx')]) {
    if (existsSync(c) && statSync(c).isFile()) return c;
  }
  return null;
}

// Static imports only, type-only ones included: they too say which module builds on which. An
// `import()` expression is a chunk loaded on demand, which may look back at its loader.
function importGraph(files: string[]): Map<string, string[]> {
  const pattern = /^\s*(?:import|export)\b[^'"]*?from\s*['"]([^'"]+)['"]/gm;
  return new Map(
    files.map((f) => {
      const text = readFileSync(f, 'utf8');
      const deps = [...text.matchAll(pattern)].map((m) => resolveImport(f, m[1])).filter((d): d is string => d !== null);
      return [f, deps];
    }),
  );
}

function cycles(graph: Map<string, string[]>): string[] {
  const state = new Map<string, 'open' | 'done'>();
  const stack: string[] = [];
  const found: string[] = [];
  const visit = (n: string) => {
    state.set(n, 'open');
    stack.push(n);
    for (const d of graph.get(n) ?? []) {
      if (state.get(d) === 'open') found.push([...stack.slice(stack.indexOf(d)), d].map((x) => relative(SRC, x)).join(' -> '));
      else if (!state.has(d)) visit(d);
    }
    stack.pop();
    state.set(n, 'done');
  };
  for (const n of graph.keys()) if (!state.has(n)) visit(n);
  return found;
}

describe('module imports', () => {
  it('form no circle anywhere in the pages', () => {
    expect(cycles(importGraph(sources(SRC)))).toEqual([]);
  });

  it('the checker finds a circle when there is one', () => {
    const graph = new Map([
      ['/a.ts', ['/b.ts']],
      ['/b.ts', ['/c.ts']],
      ['/c.ts', ['/a.ts']],
    ]);
    expect(cycles(graph)).toHaveLength(1);
  });
});

describe('feature code', () => {
  it('calls invoke only in its api module', () => {
    const features = join(SRC, 'features');
    const callers = sources(features)
      .filter((f) => basename(f) !== 'api.ts')
      .filter((f) => /\binvoke\b/.test(readFileSync(f, 'utf8')))
      .map((f) => relative(SRC, f));
    expect(callers).toEqual([]);
  });
});
