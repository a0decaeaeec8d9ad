import assert from 'node:assert/strict';
import { test } from 'node:test';

import { langOverride } from '../../src/i18n';
import { registryProblem } from '../../src/views/tools/registry';

test('the registry field takes https, plain http only on this machine, and the default when blank', () => {
  langOverride.value = 'en';
  const cases: [string, 'ok' | 'https' | 'invalid'][] = [
    ['', 'ok'],
    ['https://registry.npmmirror.com', 'ok'],
    ['https://mirror.example:8443/npm/', 'ok'],
    ['http://127.0.0.1:4873', 'ok'],
    ['http://localhost:4873/', 'ok'],
    ['http://[::1]:4873', 'ok'],
    ['http://registry.npmmirror.com', 'https'],
    ['http://127.0.0.1.evil.example', 'https'],
    ['http://10.0.0.5:4873', 'https'],
    ['ftp://registry.example', 'https'],
    ['registry.npmmirror.com', 'invalid'],
    ['https//typo', 'invalid'],
  ];
  for (const [value, want] of cases) {
    const got = registryProblem(value);
    const kind = got === null ? 'ok' : /https:\/\/ address/.test(got) ? 'https' : 'invalid';
    assert.equal(kind, want, `${value}: ${got}`);
  }
});
