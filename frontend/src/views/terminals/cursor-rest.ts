// The cursor blinks while a terminal is in use and holds still once it has been left alone for a
// while, as GTK's own text fields do (their blink stops after ten seconds). Every blink redraws
// the window, and so does the caret of the hidden field that takes the keys, which blinks in the
// engine for as long as it has the focus: at rest that field is made read-only, which stops its
// caret. The first key, the pointer pressed on the terminal or the focus coming back wake both
// before the key reaches the field.
export const CURSOR_REST_MS = 10_000;

// The part of an xterm.js terminal this needs.
export interface BlinkingTerminal {
  options: { cursorBlink?: boolean };
  onData(fn: () => void): { dispose(): void };
  readonly textarea: HTMLTextAreaElement | undefined;
  readonly element: HTMLElement | undefined;
}
export interface RestClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}
const realClock: RestClock = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

// The engine looks at a caret again only when the selection changes: a field made read-only with
// its caret in place goes on blinking that (unseen) caret, a redraw of the window each time. The
// selection taken away and put back where it was, in one step, stops it; the focus stays. A field
// holding selected text (the terminal's mouse selection, kept there for the middle button) has no
// caret to blink, and selecting that text again would take the middle button's selection back
// from whatever the person selected since.
function settleCaret(field: HTMLTextAreaElement): void {
  const doc = field.ownerDocument;
  if (doc?.activeElement !== field) return;
  const { selectionStart, selectionEnd, selectionDirection } = field;
  if (selectionStart !== selectionEnd) return;
  doc.getSelection()?.removeAllRanges();
  field.setSelectionRange(selectionStart, selectionEnd, selectionDirection ?? undefined);
}

export function restCursor(term: BlinkingTerminal, clock: RestClock = realClock): { dispose(): void } {
  let last = clock.now();
  let timer: unknown = null;
  const field = term.textarea;
  // One timer at a time, moved on only when it fires: keys can come many times a second.
  const check = () => {
    const quiet = clock.now() - last;
    if (quiet < CURSOR_REST_MS) {
      timer = clock.setTimeout(check, CURSOR_REST_MS - quiet);
      return;
    }
    timer = null;
    term.options.cursorBlink = false;
    if (field) {
      field.readOnly = true;
      settleCaret(field);
    }
  };
  const wake = () => {
    last = clock.now();
    if (field?.readOnly) field.readOnly = false;
    if (!term.options.cursorBlink) term.options.cursorBlink = true;
    if (timer === null) timer = clock.setTimeout(check, CURSOR_REST_MS);
  };
  const subscription = term.onData(wake);
  // Capturing, so the field is writable again before the key's own handling and its insertion.
  const fieldEvents = ['keydown', 'compositionstart', 'focus'] as const;
  for (const type of fieldEvents) field?.addEventListener(type, wake, true);
  term.element?.addEventListener('pointerdown', wake, true);
  wake();
  return {
    dispose() {
      if (timer !== null) clock.clearTimeout(timer);
      timer = null;
      subscription.dispose();
      for (const type of fieldEvents) field?.removeEventListener(type, wake, true);
      term.element?.removeEventListener('pointerdown', wake, true);
    },
  };
}
