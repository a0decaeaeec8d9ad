// A program that floods the terminal with text (`seq`, `cat` of a big file, a build log) leaves on
// screen and in the scroll-back only its last lines; parsing the rest was most of the page's time.
// Output the page is handed is written from where the text that follows still pushes every row
// before it out of the scroll-back: what precedes that point is never shown, whatever xterm.js
// did with it. Only plain text is passed over (printable characters, tabs, CR and LF; no escape
// sequence, C0 or C1 control), so it sets no mode, colour, title or bell, and the lines after the
// point scroll it away exactly as a full parse would have. The terminal's own state must let them:
// the normal screen with no scroll region, and nothing half parsed from the last write. That state
// is xterm.js's own and not exported: where it is not what this expects (another version), every
// byte is written.

// ParserState.GROUND of xterm.js's escape sequence parser.
const GROUND = 0;
const CR = 0x0d;
const LF = 0x0a;

// The terminal as far as this reads it; the public API has neither the parser nor the scroll region.
export interface FloodedTerminal {
  readonly rows: number;
  readonly options: { readonly scrollback?: number };
  readonly buffer: { readonly active: { readonly type: string } };
  _core?: {
    _inputHandler?: { _parser?: { currentState?: number }; _utf8Decoder?: { interim?: Uint8Array } };
    _bufferService?: { buffer?: { scrollTop?: number; scrollBottom?: number } };
  };
}

// Whether a byte (with the next one, for U+0080-U+009F) is plain text for xterm.js.
function plainAt(data: Uint8Array, i: number): boolean {
  const b = data[i]!;
  if (b >= 0x20 && b < 0x7f) return true;
  if (b === CR || b === LF || b === 0x09) return true;
  if (b < 0x80) return false;
  // U+0080-U+009F, the C1 controls, are C2 80-C2 9F in UTF-8; a C2 at the end cannot be told.
  return b !== 0xc2 || (i + 1 < data.length && data[i + 1]! >= 0xa0);
}

// The offset of a CR LF after which the plain text at the start of `data` holds at least `lines`
// more line feeds, or 0. Writing from there (the CR puts the cursor in column 0 wherever the
// skipped text left it) ends with the same screen and scroll-back as writing it all.
export function plainCut(data: Uint8Array, lines: number): number {
  // A first byte that continues a character begun in the last write is not passed over.
  if (data.length === 0 || data[0]! >= 0x80) return 0;
  let end = 0;
  while (end < data.length && plainAt(data, end)) end++;
  let feeds = 0;
  for (let i = end - 1; i > 0; i--) {
    if (data[i] !== LF) continue;
    if (feeds >= lines && data[i - 1] === CR) return i - 1;
    feeds++;
  }
  return 0;
}

// The part of `data` to write to the terminal: all of it unless the terminal's state lets plain
// text at its start be passed over. The lines after the cut cover the scroll-back, the screen the
// cursor may start anywhere in, and the screen it ends on.
export function scrolledPast(term: FloodedTerminal, data: Uint8Array): Uint8Array {
  const handler = term._core?._inputHandler;
  const buffer = term._core?._bufferService?.buffer;
  const interim = handler?._utf8Decoder?.interim;
  if (handler?._parser?.currentState !== GROUND || !interim || interim[0] !== 0) return data;
  if (term.buffer.active.type !== 'normal' || buffer?.scrollTop !== 0 || buffer.scrollBottom !== term.rows - 1) return data;
  const cut = plainCut(data, (term.options.scrollback ?? 1000) + 2 * term.rows);
  return cut > 0 ? data.subarray(cut) : data;
}
