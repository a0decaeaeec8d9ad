// Bundles the page and its unit tests with esbuild.
// Usage: node build.mjs <out folder>         → <out>/index.html, <out>/assets/main.{js,css}
//        node build.mjs --tests <out>        → <out>/**/*.test.mjs for node's test runner
//        node build.mjs --bench <src> <out>  → <out>, an executable node script
import * as esbuild from 'esbuild';
import { chmodSync, copyFileSync, mkdirSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const tests = args[0] === '--tests';
const bench = args[0] === '--bench';
const out = tests ? args[1] : bench ? args[2] : args[0];
if (!out) {
  console.error('usage: node build.mjs [--tests <out folder> | --bench <source> <out file> | <out folder>]');
  process.exit(2);
}

if (bench) {
  await esbuild.build({
    entryPoints: [args[1]],
    outfile: out,
    bundle: true,
    platform: 'node',
    format: 'esm',
    target: 'node18',
    banner: { js: '#!/usr/bin/env node' },
    logLevel: 'warning',
  });
  chmodSync(out, 0o755);
} else if (tests) {
  const dir = join(here, 'tests');
  const entries = readdirSync(dir, { recursive: true })
    .filter((f) => String(f).endsWith('.test.ts'))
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
    packages: 'external',
    logLevel: 'warning',
  });
} else {
  mkdirSync(join(out, 'assets'), { recursive: true });
  await esbuild.build({
    entryPoints: [join(here, 'src/main.ts')],
    outfile: join(out, 'assets/main.js'),
    bundle: true,
    format: 'iife',
    target: 'safari15',
    minify: true,
    legalComments: 'none',
    logLevel: 'warning',
  });
  copyFileSync(join(here, 'index.html'), join(out, 'index.html'));
}
