// The page's modules import each other one way only. A circle works only as long as no module
// of it touches an import while loading; one innocent line at the top of a module then leaves
// the page blank without a warning, so any circle fails here.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import * as esbuild from 'esbuild';

const src = join(dirname(fileURLToPath(import.meta.url)), '..', 'src');

// Every script module under src, and what each imports among them, as esbuild reads them (so
// comments and strings that look like imports do not count, and every form of import does).
async function import_graph() {
  const root = join(src, '..');
  const files = readdirSync(src, { recursive: true })
    .filter((f) => /\.m?js$/.test(f))
    .map((f) => join(src, f));
  const result = await esbuild.build({
    entryPoints: files,
    absWorkingDir: root,
    bundle: true,
    write: false,
    metafile: true,
    platform: 'node',
    format: 'esm',
    outdir: join(root, 'no-output'),
    logLevel: 'silent',
  });
  // The metafile names inputs relative to the working folder: "src/shell.js".
  const module = (p) => (/\.m?js$/.test(p) && p.startsWith('src/') ? relative('src', p) : null);
  const graph = {};
  for (const [path, input] of Object.entries(result.metafile.inputs)) {
    const name = module(path);
    if (name === null) continue;
    graph[name] = input.imports.map((i) => module(i.path)).filter((m) => m !== null);
  }
  return graph;
}

/// The circles of a graph (module -> modules it imports): each as a path that starts and ends
/// with the same module, or none.
export function find_circles(graph) {
  const circles = [];
  const state = {};
  const path = [];
  const visit = (node) => {
    state[node] = 'open';
    path.push(node);
    for (const next of graph[node] ?? []) {
      if (state[next] === 'open') circles.push([...path.slice(path.indexOf(next)), next]);
      else if (state[next] === undefined) visit(next);
    }
    path.pop();
    state[node] = 'done';
  };
  for (const node of Object.keys(graph).sort()) if (state[node] === undefined) visit(node);
  return circles;
}

test('find_circles finds direct, long and self circles and passes a one-way graph', () => {
  assert.deepEqual(find_circles({ a: ['b'], b: ['c'], c: [] }), []);
  assert.deepEqual(find_circles({ a: ['b', 'c'], b: ['c'], c: [] }), []);
  assert.deepEqual(find_circles({ a: ['b'], b: ['a'] }), [['a', 'b', 'a']]);
  assert.deepEqual(find_circles({ a: ['b'], b: ['c'], c: ['a'] }), [['a', 'b', 'c', 'a']]);
  assert.deepEqual(find_circles({ a: ['a'] }), [['a', 'a']]);
});

test('no page module imports another in a circle', async () => {
  const graph = await import_graph();
  assert.ok(Object.keys(graph).length >= 10, `the graph holds the page: ${Object.keys(graph)}`);
  assert.deepEqual(graph['main.js'].includes('shell.js'), true, 'imports are read');
  const circles = find_circles(graph).map((c) => c.join(' -> '));
  assert.deepEqual(circles, [], `import circles: ${circles.join('; ')}`);
});

test('only main.js imports the composition root, and no screen group imports another', async () => {
  const graph = await import_graph();
  const importers = Object.keys(graph).filter((m) => graph[m].includes('shell.js'));
  assert.deepEqual(importers, ['main.js']);
  const groups = graph['shell.js'].filter((m) => !BOTTOM.has(m));
  for (const group of groups) {
    const above = graph[group].filter((m) => !BOTTOM.has(m));
    assert.deepEqual(above, [], `${group} imports only the bottom layer`);
  }
});

// The bottom layer: what the frame and every screen group may import.
const BOTTOM = new Set([
  'util.js',
  'bridge.js',
  'icons.js',
  'screen_cache.js',
  'state.js',
  'hooks.js',
  'frame.js',
  'session.js',
  'caches.js',
  'nav.js',
  'prices.js',
]);

test('the bottom layer imports nothing above it', async () => {
  const graph = await import_graph();
  for (const m of BOTTOM) {
    assert.ok(graph[m], `${m} exists`);
    const above = graph[m].filter((x) => !BOTTOM.has(x));
    assert.deepEqual(above, [], `${m} imports only the bottom layer`);
  }
});
