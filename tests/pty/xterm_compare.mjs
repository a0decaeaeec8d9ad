// Holds the terminal screen model to the page's own emulator, with the Unicode 11 widths the page
// uses. Run as
//   node xterm_compare.mjs <frontend folder> < cases.json
// Each case is a byte stream and what the model made of it: its rows (with their hyperlinks),
// scroll-back, cursor, alternate-screen flag, wrapped rows and its snapshot. The stream is fed to
// @xterm/headless and the two screens compared; then the snapshot is replayed into a fresh
// emulator, whose screen, scroll-back and modes must equal the live one's (what a reload shows is
// what was live), and one more piece of output fed to both must leave them equal again (what a
// reload goes on with is what was live: saved cursor, tab stops, character sets). Differences are
// printed; the exit status is 1 if any.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [frontendDir] = process.argv.slice(2);
const require = createRequire(join(frontendDir, 'package.json'));
const { Terminal } = require('@xterm/headless');
const { Unicode11Addon } = require('@xterm/addon-unicode11');

// Fed to the live terminal and the replayed one after the replay: the saved cursor, a tab stop, a
// character of the set in use, the bottom row.
const TAIL = '\x1b8X\tTq\x1b[99;1HXq';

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

function sameLink(a, b) {
  if (a === '*' || b === '*') return Boolean(a) && Boolean(b);
  return a === b;
}

function sameCell(a, b, x) {
  if (leftAlone(a, x) || leftAlone(b, x)) return key(a, x).startsWith('blank') || key(b, x).startsWith('blank');
  return key(a, x) === key(b, x) && (key(a, x).startsWith('blank') || sameLink(a[x][5] ?? '', b[x][5] ?? ''));
}

// A cell's hyperlink address; xterm.js keeps it in the cell's extended attributes (which a reused
// cell object keeps from an earlier cell unless this one has its own).
// xterm.js forgets a link's address once the lines it was written on are gone (deleted or
// scrolled off) while its cells stay linked: such a cell counts as linked to any address.
function linkOf(term, cell) {
  const id = cell.hasExtendedAttrs() ? cell.extended.urlId : 0;
  return id ? term._core._oscLinkService.getLinkData(id)?.uri ?? '*' : '';
}

function rowsOf(term, buffer, from, count) {
  const rows = [];
  const wrapped = [];
  const cell = buffer.getNullCell();
  for (let y = from; y < from + count; y++) {
    const line = buffer.getLine(y);
    const row = [];
    for (let x = 0; x < term.cols; x++) {
      line.getCell(x, cell);
      row.push([cell.getChars(), cell.getWidth(), attrs(cell), color(cell, true), color(cell, false), linkOf(term, cell)]);
    }
    rows.push(row);
    wrapped.push(line.isWrapped);
  }
  return { rows, wrapped };
}

function screenOf(term) {
  const buffer = term.buffer.active;
  const { rows, wrapped } = rowsOf(term, buffer, buffer.baseY, term.rows);
  // The cursor past the last column is a pending wrap.
  const x = buffer.cursorX;
  return {
    cursor: [buffer.cursorY, Math.min(x, term.cols - 1), x >= term.cols],
    alt: buffer.type === 'alternate',
    wrapped,
    rows,
  };
}

// The primary screen's scroll-back, oldest line first.
function historyOf(term) {
  const normal = term.buffer.normal;
  return rowsOf(term, normal, 0, normal.baseY).rows;
}

// What the terminal sends rather than shows.
function modesOf(term) {
  return JSON.stringify({ ...term.modes, mouseEncoding: term._core.coreMouseService.activeEncoding });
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

// The first difference between two scroll-backs, or ''. The model keeps a line without its blank
// end; it is filled out to the width.
function historyDifference(a, b, cols) {
  if (a.length !== b.length) return `${a.length} vs ${b.length} lines`;
  const blank = ['', 1, 0, 0, 0, ''];
  for (let y = 0; y < a.length; y++) {
    const ra = [...a[y]], rb = [...b[y]];
    while (ra.length < cols) ra.push(blank);
    while (rb.length < cols) rb.push(blank);
    for (let x = 0; x < cols; x++) {
      if (!sameCell(ra, rb, x)) return `line ${y} cell ${x}: ${JSON.stringify(ra[x])} vs ${JSON.stringify(rb[x])}`;
    }
  }
  return '';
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

async function write(term, bytes) {
  try {
    await new Promise((resolve, reject) => {
      thrown = reject;
      term.write(bytes, resolve);
    });
  } finally {
    thrown = null;
  }
}

// A terminal as the page makes it, fed `bytes`.
async function open(bytes, cols, rows) {
  const term = new Terminal({ cols, rows, scrollback: 1000, allowProposedApi: true });
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  try {
    await write(term, bytes);
  } catch (e) {
    term.dispose();
    throw e;
  }
  return term;
}

const cases = JSON.parse(readFileSync(0, 'utf8'));
let failures = 0;
let broken = 0;
let firstBroken = '';
for (const c of cases) {
  const stream = fromHex(c.stream);
  let live;
  let replay;
  const found = [];
  try {
    live = await open(stream, c.cols, c.rows);
    replay = await open(fromHex(c.snapshot), c.cols, c.rows);
    const liveScreen = screenOf(live);
    const model = difference(c.model, liveScreen);
    if (model) found.push(`model vs xterm.js: ${model}`);
    const modelHistory = historyDifference(c.history, historyOf(live), c.cols);
    if (modelHistory) found.push(`model's scroll-back vs xterm.js: ${modelHistory}`);
    const replayed = difference(screenOf(replay), liveScreen);
    if (replayed) found.push(`snapshot replayed vs live xterm.js: ${replayed}`);
    const history = historyDifference(historyOf(replay), historyOf(live), c.cols);
    if (history) found.push(`replayed scroll-back vs live: ${history}`);
    if (modesOf(replay) !== modesOf(live)) found.push(`replayed modes ${modesOf(replay)} vs live ${modesOf(live)}`);
    await write(live, TAIL);
    await write(replay, TAIL);
    const after = difference(screenOf(replay), screenOf(live));
    if (after) found.push(`after the same output, replayed vs live: ${after}`);
  } catch (e) {
    if (++broken === 1) firstBroken = `${c.name}: ${e?.message ?? e}`;
    continue;
  } finally {
    live?.dispose();
    replay?.dispose();
  }
  if (found.length === 0) continue;
  if (++failures > 5) continue;
  console.log(`${c.name} (${c.cols}x${c.rows})`);
  for (const f of found) console.log(`  ${f}`);
  console.log(`  stream: ${printable(stream)}`);
  console.log(`  snapshot: ${printable(fromHex(c.snapshot))}`);
}
console.log(`${cases.length} streams, ${failures} differ, ${broken} left out (xterm.js threw${broken ? `, first ${firstBroken}` : ''})`);
process.exit(failures ? 1 : 0);
