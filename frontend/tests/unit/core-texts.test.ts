import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { CORE_TEXTS, isCoreText } from '../../src/ipc/core-texts';

declare const __TARNLEX_SOURCE_ROOT__: string;

// The page acts on these texts only; if the core stops saying one, the page would silently
// take a refusal for something else.
test('every core text the page acts on is still said by the source it names', () => {
  for (const [name, entry] of Object.entries(CORE_TEXTS)) {
    const source = readFileSync(join(__TARNLEX_SOURCE_ROOT__, entry.source), 'utf8');
    const quoted = { whole: `"${entry.text}"`, suffix: `${entry.text}"`, prefix: `"${entry.text}` }[entry.match];
    const said = source.includes(quoted);
    assert.ok(said, `${name}: "${entry.text}" is not in ${entry.source}`);
  }
});

test('whole texts match exactly, suffix texts after any name, prefix texts before any detail', () => {
  assert.ok(isCoreText('EOF', 'eof'));
  assert.ok(!isCoreText('EOF while reading', 'eof'));
  assert.ok(isCoreText('pty id 7 not found', 'hostForgot'));
  assert.ok(isCoreText('read timeout', 'eof', 'readTimeout'));
  assert.ok(!isCoreText('not found here', 'hostForgot'));
  assert.ok(isCoreText('[GIT_UNTRUSTED] /p 未受信任', 'gitUntrusted'));
  assert.ok(!isCoreText('git: [GIT_UNTRUSTED]', 'gitUntrusted'));
});
