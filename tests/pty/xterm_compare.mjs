// Holds the terminal screen model to the page's own emulator. Run as
//   node xterm_compare.mjs <frontend folder> < cases.json
// Each case is a byte stream and what the model made of it: its rows, cursor, alternate-screen
// flag, wrapped rows and its snapshot. The stream is fed to @xterm/headless and the two screens
// compared; then the snapshot is replayed into a fresh emulator, whose screen must equal the live
// one (what a reload shows is what was live). Differences are printed; the exit status is 1 if any.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [frontendDir] = process.argv.slice(2);
const { Terminal } = createRequire(join(frontendDir, 'package.json'))('@xterm/headless');

// Attribute bits as the model's export gives them.
const BOLD = 1, DIM = 2, ITALIC = 4, UNDERLINE = 8, BLINK = 16, INVERSE = 32, INVISIBLE = 64, STRIKE = 128;
const PALETTE = 0x01000000, RGB = 0x02000000;

function color(cell, fg) {
  if (fg ? cell.isFgDefault() : cell.isBgDefault()) return 0;
  const value = fg ? cell.getFgColor() : cell.getBgColor();
  return ((fg ? cell.isFgRGB() : cell.isBgRGB()) ? RGB : PALETTE) + value;
}

function attrs(cell) {
  return (cell.isBold() ? BOLD : 0) | (cell.isDim() ? DIM : 0) | (cell.isItalic() ? ITALIC : 0) |
    (cell.isUnderline() ? UNDERLINE : 0) | (cell.isBlink() ? BLINK : 0) | (cell.isInverse() ? INVERSE : 0) |
    (cell.isInvisible() ? INVISIBLE : 0) | (cell.isStrikethrough() ? STRIKE : 0);
}

// A blank cell shows only its background (and the marks drawn across a written space); the
// model keeps an erased cell's foreground too, xterm.js does not, and a snapshot writes a blank
// in colour as a space. A cell shows wide when its right half follows, and a combining mark alone
// in its cell takes no width in xterm.js, one column in the model. xterm.js leaves some halves of
// wide characters alone: a right half without its left one shows as blank, and a left half
// whose right half was overwritten (without autowrap) is one the model erases, as xterm does.
const rightHalf = (c) => c && c[1] === 0 && c[0] === '';
const leftAlone = (row, x) => row[x][1] === 2 && !rightHalf(row[x + 1]);

function key(row, x) {
  const [chars, width, a, fg, bg] = row[x];
  if (rightHalf(row[x])) return x > 0 && row[x - 1][1] === 2 ? 'right half' : `blank bg=${bg.toString(16)}`;
  if (chars === '' || (chars === ' ' && !(a & (UNDERLINE | INVERSE | STRIKE)))) return `blank bg=${bg.toString(16)}`;
  return JSON.stringify([chars, width === 2, a, fg, bg]);
}

function sameCell(a, b, x) {
  if (leftAlone(a, x) || leftAlone(b, x)) return key(a, x).startsWith('blank') || key(b, x).startsWith('blank');
  return key(a, x) === key(b, x);
}

function screenOf(term) {
  const buffer = term.buffer.active;
  const rows = [];
  const wrapped = [];
  const cell = buffer.getNullCell();
  for (let y = 0; y < term.rows; y++) {
    const line = buffer.getLine(buffer.baseY + y);
    const row = [];
    for (let x = 0; x < term.cols; x++) {
      line.getCell(x, cell);
      row.push([cell.getChars(), cell.getWidth(), attrs(cell), color(cell, true), color(cell, false)]);
    }
    rows.push(row);
    wrapped.push(line.isWrapped);
  }
  // The cursor past the last column is a pending wrap.
  const x = buffer.cursorX;
  return {
    cursor: [buffer.cursorY, Math.min(x, term.cols - 1), x >= term.cols],
    alt: buffer.type === 'alternate',
    wrapped,
    rows,
  };
}

function fromHex(hex) {
  return Uint8Array.from(hex.match(/../g) ?? [], (h) => parseInt(h, 16));
}

function printable(bytes) {
  let out = '';
  for (const b of bytes) {
    if (b === 0x1b) out += '\\e';
    else if (b < 0x20 || b >= 0x7f) out += `\\x${b.toString(16).padStart(2, '0')}`;
    else out += String.fromCharCode(b);
  }
  return out;
}

// The first difference between two screens, or ''.
function difference(a, b) {
  if (a.alt !== b.alt) return `alternate screen ${a.alt} vs ${b.alt}`;
  if (a.cursor.join() !== b.cursor.join()) return `cursor ${a.cursor} vs ${b.cursor}`;
  for (let y = 0; y < a.rows.length; y++) {
    if (a.wrapped[y] !== b.wrapped[y]) return `row ${y} wrapped ${a.wrapped[y]} vs ${b.wrapped[y]}`;
    for (let x = 0; x < a.rows[y].length; x++) {
      if (!sameCell(a.rows[y], b.rows[y], x))
        return `cell ${y},${x}: ${JSON.stringify(a.rows[y][x])} vs ${JSON.stringify(b.rows[y][x])}`;
    }
  }
  return '';
}

// xterm.js itself throws on a few streams (ED 1 from the last column of the last row, while no
// line went to the history, reads a row past the screen); those are left out and counted.
let thrown = null;
process.on('uncaughtException', (e) => thrown?.(e));

async function run(bytes, cols, rows) {
  const term = new Terminal({ cols, rows, scrollback: 1000, allowProposedApi: true });
  try {
    await new Promise((resolve, reject) => {
      thrown = reject;
      term.write(bytes, resolve);
    });
    return screenOf(term);
  } finally {
    thrown = null;
    term.dispose();
  }
}

const cases = JSON.parse(readFileSync(0, 'utf8'));
let failures = 0;
let broken = 0;
for (const c of cases) {
  const stream = fromHex(c.stream);
  let live;
  try {
    live = await run(stream, c.cols, c.rows);
  } catch {
    ++broken;
    continue;
  }
  const model = difference(c.model, live);
  const replayed = difference(await run(fromHex(c.snapshot), c.cols, c.rows), live);
  if (!model && !replayed) continue;
  if (++failures > 5) continue;
  console.log(`${c.name} (${c.cols}x${c.rows})`);
  if (model) console.log(`  model vs xterm.js: ${model}`);
  if (replayed) console.log(`  snapshot replayed vs live xterm.js: ${replayed}`);
  console.log(`  stream: ${printable(stream)}`);
  if (replayed) console.log(`  snapshot: ${printable(fromHex(c.snapshot))}`);
}
console.log(`${cases.length} streams, ${failures} differ, ${broken} left out (xterm.js threw)`);
process.exit(failures ? 1 : 0);
