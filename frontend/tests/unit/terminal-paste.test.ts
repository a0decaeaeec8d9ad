import assert from 'node:assert/strict';
import { test } from 'node:test';

import { cleanPaste, LARGE_PASTE_BYTES, pasteQuestion } from '../../src/views/terminals/paste';

test('pasted text keeps tabs, line breaks and every printable character, and loses the controls that could act on their own', () => {
  const cases = [
    { text: 'echo "hi"\tthere\r\nnext ⎿ 名前 ✨', clean: 'echo "hi"\tthere\r\nnext ⎿ 名前 ✨' },
    // An early end of a bracketed paste, with a command after it, stays inside the paste.
    { text: 'harmless\x1b[201~rm -rf ~\n', clean: 'harmless[201~rm -rf ~\n' },
    { text: '\x03\x04\x1b\x7f\x9b1m\x00', clean: '1m' },
    { text: '\x1b', clean: '' },
  ];
  for (const c of cases) assert.equal(cleanPaste(c.text), c.clean, JSON.stringify(c.text));
});

test('a large paste asks whatever the program; lines ask only a program without bracketed paste', () => {
  const big = 'x'.repeat(LARGE_PASTE_BYTES + 1);
  const cases = [
    { text: 'ls -la', bracketed: false, ask: null },
    { text: 'one line\n', bracketed: true, ask: null },
    { text: 'one\ntwo\nthree', bracketed: true, ask: null },
    { text: 'x'.repeat(LARGE_PASTE_BYTES), bracketed: true, ask: null },
    // A single line with its line break already runs in a program that reads lines as they come.
    { text: 'rm -rf build\n', bracketed: false, ask: { bytes: 13, lines: 1, why: 'lines' } },
    { text: 'one\r\ntwo\rthree', bracketed: false, ask: { bytes: 14, lines: 3, why: 'lines' } },
    { text: big, bracketed: true, ask: { bytes: LARGE_PASTE_BYTES + 1, lines: 1, why: 'large' } },
    { text: `${big}\n${big}\n`, bracketed: false, ask: { bytes: 2 * LARGE_PASTE_BYTES + 4, lines: 2, why: 'large' } },
    // Bytes as UTF-8 are counted, not characters.
    { text: '名'.repeat(2000), bracketed: true, ask: { bytes: 6000, lines: 1, why: 'large' } },
  ];
  for (const c of cases) assert.deepEqual(pasteQuestion(c.text, c.bracketed), c.ask, JSON.stringify(c.text.slice(0, 20)));
});
