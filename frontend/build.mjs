// Bundles the page and its unit tests with esbuild, after generating the command types from
// the core's command table (gen-commands.mjs).
// Usage: node build.mjs <out folder>         → <out>/index.html, <out>/assets/main.{js,css}, the
//                                              pet's window (<out>/pet.html, assets/pet.{js,css}) and
//                                              the chunks loaded later (CodeMirror, uPlot, …)
//        node build.mjs --tests <out>        → <out>/**/*.test.mjs for node's test runner
//        node build.mjs --bench <src> <out>  → <out>, an executable node script
import * as esbuild from 'esbuild';
import { chmodSync, copyFileSync, mkdirSync, readdirSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { generate } from './gen-commands.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const tests = args[0] === '--tests';
const bench = args[0] === '--bench';
const out = tests ? args[1] : bench ? args[2] : args[0];
if (!out) {
  console.error('usage: node build.mjs [--tests <out folder> | --bench <source> <out file> | <out folder>]');
  process.exit(2);
}

generate();
const jsx = { jsx: 'automatic', jsxImportSource: 'preact' };
// Unit tests compare the core's texts with the sources they come from.
const sourceRoot = { __TARNLEX_SOURCE_ROOT__: JSON.stringify(join(here, '..')) };

if (bench) {
  await esbuild.build({
    entryPoints: [args[1]],
    outfile: out,
    bundle: true,
    platform: 'node',
    format: 'esm',
    target: 'node18',
    banner: { js: '#!/usr/bin/env node' },
    define: sourceRoot,
    logLevel: 'warning',
    ...jsx,
  });
  chmodSync(out, 0o755);
} else if (tests) {
  const dir = join(here, 'tests');
  const entries = readdirSync(dir, { recursive: true })
    .filter((f) => String(f).endsWith('.test.ts') || String(f).endsWith('.test.tsx'))
    .map((f) => join(dir, String(f)));
  await esbuild.build({
    entryPoints: entries,
    outdir: out,
    outbase: dir,
    outExtension: { '.js': '.mjs' },
    bundle: true,
    platform: 'node',
    format: 'esm',
    target: 'node18',
    define: sourceRoot,
    logLevel: 'warning',
    ...jsx,
  });
} else {
  // Chunks are named by content: a stale one from an earlier build must not be packed.
  rmSync(join(out, 'assets'), { recursive: true, force: true });
  mkdirSync(join(out, 'assets'), { recursive: true });
  await esbuild.build({
    entryPoints: { main: join(here, 'src/main.tsx'), pet: join(here, 'src/pet-main.tsx') },
    outdir: join(out, 'assets'),
    entryNames: '[name]',
    chunkNames: 'chunk-[hash]',
    assetNames: '[name]-[hash]',
    bundle: true,
    splitting: true,
    format: 'esm',
    target: 'safari15',
    minify: true,
    legalComments: 'none',
    loader: { '.woff2': 'file', '.woff': 'file' },
    logLevel: 'warning',
    ...jsx,
  });
  copyFileSync(join(here, 'index.html'), join(out, 'index.html'));
  copyFileSync(join(here, 'pet.html'), join(out, 'pet.html'));
}
