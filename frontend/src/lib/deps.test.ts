import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

// The state and helper modules of the page import each other one way only: the shell wires the
// others, which publish what happened. A ring would make a module impossible to read or test
// alone, so any import cycle among them fails here.
const root = resolve(process.cwd(), 'src/lib');

function modules(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    if (e.isDirectory()) return modules(p);
    return /\.ts$/.test(e.name) && !/\.test\.ts$/.test(e.name) ? [p] : [];
  });
}

function imports(file: string): string[] {
  const text = readFileSync(file, 'utf8');
  const out: string[] = [];
  for (const m of text.matchAll(/^\s*(?:import|export)\s[^;]*?from\s+'(\.[^']+)'/gms)) {
    const base = resolve(dirname(file), m[1]);
    for (const candidate of [base, base + '.ts', join(base, 'index.ts')]) {
      if (allFiles.has(candidate)) {
        out.push(candidate);
        break;
      }
    }
  }
  return out;
}

const allFiles = new Set(modules(root));

function cycle(): string[] | null {
  const state = new Map<string, 'open' | 'done'>();
  const path: string[] = [];
  const visit = (f: string): string[] | null => {
    if (state.get(f) === 'done') return null;
    if (state.get(f) === 'open') return [...path.slice(path.indexOf(f)), f];
    state.set(f, 'open');
    path.push(f);
    for (const g of imports(f)) {
      const found = visit(g);
      if (found) return found;
    }
    path.pop();
    state.set(f, 'done');
    return null;
  };
  for (const f of allFiles) {
    const found = visit(f);
    if (found) return found.map((x) => relative(root, x));
  }
  return null;
}

describe('module dependencies', () => {
  it('finds the modules and their imports', () => {
    expect(allFiles.size).toBeGreaterThan(40);
    expect(imports(join(root, 'shell/shell.svelte.ts')).map((f) => relative(root, f))).toContain('mail/mail.svelte.ts');
  });

  it('have no import ring', () => {
    expect(cycle()).toBeNull();
  });
});
