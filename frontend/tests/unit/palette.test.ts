import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fuzzyFilter, fuzzyScore } from '../../src/app/fuzzy';

test('a query matches letters in order, case-folded; anything out of order does not', () => {
  assert.notEqual(fuzzyScore('nsh', 'New shell terminal'), null);
  assert.notEqual(fuzzyScore('NEW', 'new agent terminal'), null);
  assert.equal(fuzzyScore('hsn', 'New shell'), null);
  assert.equal(fuzzyScore('zz', 'Sessions'), null);
  assert.equal(fuzzyScore('', 'anything'), 0);
});

test('word starts and runs rank first', () => {
  const items = ['Open: Settings', 'Open: Sessions', 'Reset settings size', 'New shell terminal'];
  assert.deepEqual(fuzzyFilter(items, 'sess', (s) => s)[0], 'Open: Sessions');
  assert.deepEqual(fuzzyFilter(items, 'set', (s) => s).slice(0, 2).sort(), ['Open: Settings', 'Reset settings size']);
  assert.deepEqual(fuzzyFilter(items, 'ns', (s) => s)[0], 'New shell terminal');
});
