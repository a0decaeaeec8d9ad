import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Terminal } from '@xterm/headless';

import { plainCut, scrolledPast, type FloodedTerminal } from '../../src/views/terminals/scrolled-past';

const COLS = 20;
const ROWS = 6;
const SCROLLBACK = 30;
// What passing over text needs after it: the scroll-back and two screens.
const KEEP = SCROLLBACK + 2 * ROWS;

const enc = new TextEncoder();
const bytes = (text: string) => enc.encode(text);
const lines = (from: number, count: number, eol = '\r\n') => Array.from({ length: count }, (_, i) => `line ${from + i}${eol}`).join('');

function terminal(): Terminal {
  return new Terminal({ cols: COLS, rows: ROWS, scrollback: SCROLLBACK, allowProposedApi: true });
}

function write(term: Terminal, data: string | Uint8Array): Promise<void> {
  return new Promise((resolve) => term.write(data, resolve));
}

// Everything a person can see or reach of the terminal: each row of the buffer with its wrapped
// flag, the cursor, the position scrolled to and the active screen.
function state(term: Terminal): string {
  const b = term.buffer.active;
  const rows: string[] = [];
  for (let y = 0; y < b.length; y++) {
    const line = b.getLine(y)!;
    rows.push(`${line.isWrapped ? '~' : ' '}${line.translateToString(true)}`);
  }
  return JSON.stringify({ rows, x: b.cursorX, y: b.cursorY, ybase: b.baseY, ydisp: b.viewportY, type: b.type });
}

// The same output written whole into one terminal and, with each write passed over where it may
// be, into another: both end alike. Returns how many bytes were passed over.
async function both(before: string, writes: string[], scrolledUp = false): Promise<number> {
  const whole = terminal();
  const cut = terminal();
  await write(whole, before);
  await write(cut, before);
  if (scrolledUp) {
    whole.scrollLines(-3);
    cut.scrollLines(-3);
  }
  let skipped = 0;
  for (const w of writes) {
    const data = bytes(w);
    const part = scrolledPast(cut as unknown as FloodedTerminal, data);
    skipped += data.length - part.length;
    await write(whole, data);
    await write(cut, part);
  }
  assert.equal(state(cut), state(whole));
  return skipped;
}

test('a flood of plain text is written from where its last lines begin, and the screen and scroll-back end as if it were written whole', async () => {
  const cases: { what: string; before: string; writes: string[]; scrolledUp?: boolean }[] = [
    { what: 'a fresh terminal', before: '', writes: [lines(1, 500)] },
    { what: 'the cursor high on a screen full of older rows', before: `${lines(1, 20)}\x1b[2;4H`, writes: [lines(100, 400)] },
    { what: 'a coloured prompt before it, colour still on', before: '\x1b[31m$ \x1b[1mseq', writes: [`\r\n${lines(1, 300)}`] },
    { what: 'lines wider than the screen and wide characters', before: 'x', writes: [Array.from({ length: 200 }, (_, i) => `${'终端'.repeat(i % 13)}${'a'.repeat(i % 37)}\r\n`).join('')] },
    { what: 'escape sequences after the flood', before: '', writes: [`${lines(1, 300)}\x1b[3A\x1b[32mgreen\x1b[0m\x1b[Hhome\r\nnext`] },
    { what: 'several writes, one ending inside a line', before: '', writes: [lines(1, 200) + 'half of', ' a line\r\n' + lines(201, 200), lines(401, 10)] },
    { what: 'the view scrolled up by the person', before: lines(1, 60), writes: [lines(100, 300)], scrolledUp: true },
    { what: 'tabs in the lines', before: '', writes: [Array.from({ length: 300 }, (_, i) => `${i}\t|\t${i * 7}\r\n`).join('')] },
  ];
  for (const c of cases) {
    const skipped = await both(c.before, c.writes, c.scrolledUp);
    assert.ok(skipped > 0, `${c.what}: some of the flood was passed over`);
  }
});

test('output is written whole where passing over it could change what the terminal ends with', async () => {
  const cases: { what: string; before: string; write: string }[] = [
    { what: 'too few lines to scroll the rest away', before: '', write: lines(1, KEEP) },
    { what: 'an escape sequence early in the text', before: '', write: `\x1b[?1049h${lines(1, 300)}` },
    { what: 'a bell early in the text', before: '', write: `\x07${lines(1, 300)}` },
    { what: 'a C1 control in UTF-8 early in the text', before: '', write: `a\u009b31m${lines(1, 300)}` },
    { what: 'line feeds without carriage returns', before: '', write: lines(1, 300, '\n') },
    { what: 'the tail of an escape sequence begun in the last write', before: '\x1b[3', write: `1m${lines(1, 300)}` },
    { what: 'the tail of a character begun in the last write', before: '\xe7', write: `\x88\x90${lines(1, 300)}` },
    { what: 'the alternate screen', before: '\x1b[?1049h', write: lines(1, 300) },
    { what: 'a scroll region', before: '\x1b[2;5r', write: lines(1, 300) },
  ];
  for (const c of cases) {
    const term = terminal();
    // A character begun in the last write comes as its raw first byte.
    await write(term, c.before.startsWith('\xe7') ? new Uint8Array([0xe7]) : c.before);
    const data = c.write.startsWith('\x88') ? new Uint8Array([0x88, 0x90, ...bytes(c.write.slice(2))]) : bytes(c.write);
    assert.equal(scrolledPast(term as unknown as FloodedTerminal, data), data, c.what);
  }
});

test('the cut falls on the carriage return of the line feed that still leaves enough lines after it', () => {
  const data = bytes(`a\r\nb\r\nc\r\nd\r\n`);
  // Three line feeds must follow the cut's own: the first CR LF is the only place.
  assert.equal(plainCut(data, 3), 1);
  assert.equal(plainCut(data, 2), 4);
  assert.equal(plainCut(data, 4), 0);
  // The plain text ends at the first control; lines after it do not count.
  assert.equal(plainCut(bytes(`a\r\nb\r\nc\x1b[m\r\nd\r\ne\r\n`), 2), 0);
});
