import assert from 'node:assert/strict';
import { test } from 'node:test';

import { heldParts, refusalCode } from '../../src/views/sync/model';

test('a share text is told by parts, counts and names, never by its values', () => {
  const data = {
    api_profiles: [{ name: 'Work', api_key: 'sk-secret-1' }, { name: 'Home', api_key: 'sk-secret-2' }],
    snippets: [{ title: 'Deploy', content: 'x' }],
    settings: { theme: 'dark', 'network.proxyPassword': 'pw' },
    sessions: null,
  };
  const parts = heldParts(data);
  assert.deepEqual(parts, [
    { part: 'api_profiles', count: 2, names: ['Work', 'Home'] },
    { part: 'snippets', count: 1, names: ['Deploy'] },
    { part: 'settings', count: 2, names: [] },
  ]);
  assert.ok(!JSON.stringify(parts).includes('secret') && !JSON.stringify(parts).includes('pw'));
  assert.deepEqual(heldParts('text'), []);
});

test('sync refusals are told apart by their code only', () => {
  assert.equal(refusalCode({ code: 'NEED_PASSWORD', message: '…' }), 'NEED_PASSWORD');
  assert.equal(refusalCode('{"code":"PLAINTEXT_DOWNGRADE","message":"…"}'), 'PLAINTEXT_DOWNGRADE');
  assert.equal(refusalCode('NEED_PASSWORD'), null);
  assert.equal(refusalCode('{not json'), null);
  assert.equal(refusalCode(null), null);
});
