import assert from 'node:assert/strict';
import { test } from 'node:test';

import { isRecord, loadJson, persistedSignal, saveJson } from '../../src/kit/persisted';

const kept = new Map<string, string>();
Object.assign(globalThis, {
  localStorage: { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => kept.set(k, v), removeItem: (k: string) => kept.delete(k) },
});

test('a persisted signal starts from what was stored, if accepted, and stores every change', () => {
  const cases: [string | undefined, string][] = [
    [undefined, 'local'],
    ['', 'local'], // the default check takes no empty text
    ['remote:box', 'remote:box'],
  ];
  for (const [stored, want] of cases) {
    kept.clear();
    if (stored !== undefined) kept.set('k', stored);
    const s = persistedSignal<string>('k', 'local');
    assert.equal(s.value, want, `stored ${stored}`);
    s.value = 'remote:other';
    assert.equal(kept.get('k'), 'remote:other');
  }
  kept.set('mode', 'sideways');
  const mode = persistedSignal<'a' | 'b'>('mode', 'a', (s): s is 'a' | 'b' => s === 'a' || s === 'b');
  assert.equal(mode.value, 'a');
});

test('stored JSON reads back only in the accepted shape; null removes the entry', () => {
  const cases: [string | undefined, unknown][] = [
    [undefined, null],
    ['{not json', null],
    ['[1,2]', null], // an array is not a record
    ['null', null],
    ['{"port":"1"}', { port: '1' }],
  ];
  for (const [stored, want] of cases) {
    kept.clear();
    if (stored !== undefined) kept.set('form', stored);
    assert.deepEqual(loadJson('form', isRecord), want, `stored ${stored}`);
  }
  saveJson('form', { port: '2' });
  assert.deepEqual(loadJson('form', isRecord), { port: '2' });
  saveJson('form', null);
  assert.equal(kept.has('form'), false);
});
