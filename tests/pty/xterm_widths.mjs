// Holds the screen model's character widths to the page's emulator: every code point from U+00A0
// to U+10FFFF is written after a letter into @xterm/headless with the Unicode 11 widths the page
// uses, and where the next letter lands tells its width. Run as
//   node xterm_widths.mjs <frontend folder> < widths
// where `widths` has one digit per code point (the model's width; '-' for a surrogate, skipped).
// Differences are printed; the exit status is 1 if any.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [frontendDir] = process.argv.slice(2);
const require = createRequire(join(frontendDir, 'package.json'));
const { Terminal } = require('@xterm/headless');
const { Unicode11Addon } = require('@xterm/addon-unicode11');

const FIRST = 0xa0;
const LAST = 0x10ffff;
const BATCH = 4096;

const model = readFileSync(0, 'latin1');
if (model.length !== LAST - FIRST + 1) {
  console.log(`expected ${LAST - FIRST + 1} widths, got ${model.length}`);
  process.exit(1);
}

const term = new Terminal({ cols: 8, rows: BATCH, scrollback: 0, allowProposedApi: true });
term.loadAddon(new Unicode11Addon());
term.unicode.activeVersion = '11';
const buffer = term.buffer.active;
const cell = buffer.getNullCell();

const write = (data) => new Promise((resolve) => term.write(data, resolve));

let differ = 0;
for (let start = FIRST; start <= LAST; start += BATCH) {
  const end = Math.min(start + BATCH, LAST + 1);
  let data = '\x1b[2J';
  for (let cp = start; cp < end; cp++) {
    if (model[cp - FIRST] === '-') continue;
    data += `\x1b[${cp - start + 1};1Hx${String.fromCodePoint(cp)}y`;
  }
  await write(data);
  for (let cp = start; cp < end; cp++) {
    if (model[cp - FIRST] === '-') continue;
    const line = buffer.getLine(cp - start);
    let width = -1;
    for (let x = 1; x < 5; x++) {
      if (line.getCell(x, cell) && cell.getChars() === 'y') {
        width = x - 1;
        break;
      }
    }
    if (String(width) !== model[cp - FIRST] && ++differ <= 20)
      console.log(`U+${cp.toString(16).toUpperCase().padStart(4, '0')}: model ${model[cp - FIRST]}, xterm.js ${width}`);
  }
}
term.dispose();
console.log(`${LAST - FIRST + 1} code points, ${differ} differ`);
process.exit(differ ? 1 : 0);
