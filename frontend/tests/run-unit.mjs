// Runs every bundled unit test file (<folder>/*.test.mjs) in this one node process, one file after
// another: node's --test starts a process per file, which cost three times the CPU of the tests.
// Each file's tests end before the next file is loaded, so a file's set-up (globals it installs)
// never meets another file's tests.
//     node tests/run-unit.mjs <folder of the bundled tests>
import { readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';

const folder = resolve(process.argv[2] ?? '.');
const files = readdirSync(folder).filter((f) => f.endsWith('.test.mjs')).sort();
if (files.length === 0) throw new Error(`no *.test.mjs in ${folder}`);
for (const file of files) {
  await import(pathToFileURL(join(folder, file)).href);
  // Top-level tests run one at a time in the order they were declared: this one ends after the file's.
  await test(`${file}: its tests have run`, () => {});
}
