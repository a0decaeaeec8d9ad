// What the page's emulator (xterm.js, with the page's options) answers to each stream of
// requests. Run as
//   node xterm_answers.mjs <frontend folder> < cases.json
// with cases [{name, cols, rows, stream}]; prints {name: answers} as JSON.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [frontendDir] = process.argv.slice(2);
const require = createRequire(join(frontendDir, 'package.json'));
const { Terminal } = require('@xterm/headless');

const cases = JSON.parse(readFileSync(0, 'utf8'));
const out = {};
for (const c of cases) {
  const term = new Terminal({ cols: c.cols, rows: c.rows, cursorBlink: true, scrollback: 5000, allowProposedApi: true });
  let answers = '';
  term.onData((d) => (answers += d));
  await new Promise((resolve) => term.write(c.stream, resolve));
  out[c.name] = answers;
  term.dispose();
}
process.stdout.write(JSON.stringify(out));
