import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CURSOR_REST_MS, restCursor, type BlinkingTerminal, type RestClock } from '../../src/views/terminals/cursor-rest';

// A terminal whose keys, pointer and focus the test makes, and a clock it turns by hand.
function fixture() {
  let now = 0;
  let nextId = 0;
  const timers = new Map<number, { at: number; fn: () => void }>();
  const clock: RestClock = {
    now: () => now,
    setTimeout: (fn, ms) => (timers.set(++nextId, { at: now + ms, fn }), nextId),
    clearTimeout: (id) => void timers.delete(id as number),
  };
  const advance = (ms: number) => {
    const end = now + ms;
    for (;;) {
      const due = [...timers].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      timers.delete(due[0]);
      now = due[1].at;
      due[1].fn();
    }
    now = end;
  };
  const listeners = new Map<string, Set<() => void>>();
  const target = () => ({
    addEventListener: (type: string, fn: () => void) => listeners.set(type, (listeners.get(type) ?? new Set()).add(fn)),
    removeEventListener: (type: string, fn: () => void) => void listeners.get(type)?.delete(fn),
  });
  const fire = (type: string) => listeners.get(type)?.forEach((f) => f());
  const data = new Set<() => void>();
  // The focused field's caret, and the document's selection that holds it while it is there.
  const field = { ...target(), readOnly: false, selectionStart: 3, selectionEnd: 3, selectionDirection: 'none', selected: true };
  const textarea = Object.assign(field, {
    setSelectionRange: (start: number, end: number) => Object.assign(field, { selectionStart: start, selectionEnd: end, selected: true }),
    ownerDocument: { activeElement: field, getSelection: () => ({ removeAllRanges: () => (field.selected = false) }) },
  }) as unknown as HTMLTextAreaElement & { selected: boolean };
  const term: BlinkingTerminal = {
    options: { cursorBlink: true },
    onData: (fn) => (data.add(fn), { dispose: () => void data.delete(fn) }),
    textarea,
    element: target() as unknown as HTMLElement,
  };
  return {
    term,
    clock,
    advance,
    timers,
    wakers: {
      key: () => fire('keydown'),
      composition: () => fire('compositionstart'),
      focus: () => fire('focus'),
      pointer: () => fire('pointerdown'),
      data: () => data.forEach((f) => f()),
    },
    listening: () => data.size + [...listeners.values()].reduce((n, s) => n + s.size, 0),
  };
}
const atRest = (t: BlinkingTerminal) => ({ blink: t.options.cursorBlink, readOnly: t.textarea!.readOnly });
const caret = (t: BlinkingTerminal) => {
  const f = t.textarea as HTMLTextAreaElement & { selected: boolean };
  return { at: [f.selectionStart, f.selectionEnd], selected: f.selected };
};

test('the cursor and the key field rest after a quiet spell and wake at a key, a composition, the focus, the pointer or sent data', () => {
  for (const waker of ['key', 'composition', 'focus', 'pointer', 'data'] as const) {
    const f = fixture();
    restCursor(f.term, f.clock);
    f.advance(CURSOR_REST_MS - 1);
    assert.deepEqual(atRest(f.term), { blink: true, readOnly: false }, 'awake just before the spell ends');
    f.advance(1);
    assert.deepEqual(atRest(f.term), { blink: false, readOnly: true }, 'at rest after the spell');
    assert.equal(f.timers.size, 0, 'no timer left while at rest');
    assert.deepEqual(caret(f.term), { at: [3, 3], selected: true }, 'the caret put back where it was, still selected');
    f.wakers[waker]();
    assert.deepEqual(atRest(f.term), { blink: true, readOnly: false }, `awake after ${waker}`);
    f.advance(CURSOR_REST_MS);
    assert.deepEqual(atRest(f.term), { blink: false, readOnly: true }, `at rest again after ${waker}`);
  }
});

test('at rest the field\'s selection is taken away and put back, so the engine stops blinking its caret', () => {
  const f = fixture();
  const field = f.term.textarea as HTMLTextAreaElement & { selected: boolean };
  const taken: number[][] = [];
  const put = field.setSelectionRange.bind(field);
  field.setSelectionRange = (start: number | null, end: number | null) => {
    taken.push([Number(field.selected), start ?? -1, end ?? -1]);
    put(start, end);
  };
  restCursor(f.term, f.clock);
  f.advance(CURSOR_REST_MS);
  assert.deepEqual(taken, [[0, 3, 3]], 'put back once, after it was taken away');
  f.wakers.key();
  f.advance(CURSOR_REST_MS);
  assert.equal(taken.length, 2, 'again at the next rest');
});

test('a field holding selected text rests without its selection taken and put back', () => {
  const f = fixture();
  const field = f.term.textarea as HTMLTextAreaElement & { selected: boolean };
  field.setSelectionRange(0, 9);
  let puts = 0;
  const put = field.setSelectionRange.bind(field);
  field.setSelectionRange = (start: number | null, end: number | null) => (puts++, put(start, end));
  restCursor(f.term, f.clock);
  f.advance(CURSOR_REST_MS);
  assert.deepEqual(atRest(f.term), { blink: false, readOnly: true });
  assert.deepEqual({ puts, ...caret(f.term) }, { puts: 0, at: [0, 9], selected: true });
});

test('keys put the rest off from the last one, with one timer however many come', () => {
  const f = fixture();
  restCursor(f.term, f.clock);
  for (let i = 0; i < 1000; i++) {
    f.advance(CURSOR_REST_MS / 100);
    f.wakers.key();
    assert.ok(f.timers.size <= 1);
  }
  f.advance(CURSOR_REST_MS - 1);
  assert.deepEqual(atRest(f.term), { blink: true, readOnly: false });
  f.advance(1);
  assert.deepEqual(atRest(f.term), { blink: false, readOnly: true });
});

test('a closed terminal leaves no timer and no listener behind', () => {
  const f = fixture();
  const rest = restCursor(f.term, f.clock);
  f.wakers.key();
  rest.dispose();
  assert.equal(f.timers.size, 0);
  assert.equal(f.listening(), 0);
  f.advance(CURSOR_REST_MS * 2);
  assert.deepEqual(atRest(f.term), { blink: true, readOnly: false });
});
