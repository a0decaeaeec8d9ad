import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CATALOGUES, format, langOf, placeholders } from '../../src/i18n';

test('both catalogues have the same keys, each text non-empty with the same placeholders', () => {
  const zh = CATALOGUES['zh-CN'];
  const en = CATALOGUES.en;
  const missingInEn = Object.keys(zh).filter((k) => !(k in en));
  const missingInZh = Object.keys(en).filter((k) => !(k in zh));
  assert.deepEqual(missingInEn, [], 'keys missing in en');
  assert.deepEqual(missingInZh, [], 'keys missing in zh-CN');
  for (const key of Object.keys(zh) as (keyof typeof zh)[]) {
    assert.ok(zh[key].trim() && en[key].trim(), `${key} is empty in a catalogue`);
    assert.deepEqual(placeholders(en[key]), placeholders(zh[key]), `${key}: the placeholders differ`);
  }
});

test('the language follows the locale: any zh form is Chinese, everything else English', () => {
  const cases: [string | undefined, string][] = [
    ['zh-CN', 'zh-CN'],
    ['zh_TW.UTF-8', 'zh-CN'],
    ['ZH', 'zh-CN'],
    ['en-US', 'en'],
    ['de-DE', 'en'],
    ['', 'en'],
    [undefined, 'en'],
  ];
  for (const [locale, want] of cases) assert.equal(langOf(locale), want, String(locale));
});

test('placeholders are filled by name; an unknown one stays visible', () => {
  assert.equal(format('{a} of {b}', { a: 1, b: 'two' }), '1 of two');
  assert.equal(format('{a} and {c}', { a: 'x' }), 'x and {c}');
});
