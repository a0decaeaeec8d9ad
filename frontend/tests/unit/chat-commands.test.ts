import assert from 'node:assert/strict';
import { test } from 'node:test';

import { commandsOf, matching, slashQuery } from '../../src/views/chat/commands';
import { serversOf } from '../../src/views/chat/mcp';

test('the slash commands Claude Code lists, the word after a leading / and the commands it matches', () => {
  const list = commandsOf({ commands: [
    { name: 'compact', description: 'Clear history but keep a summary', argumentHint: '<instructions>' },
    { name: '/review', description: 'Review a pull request', argumentHint: '' },
    { name: 'zq-greet', description: 'Greet (project)' },
    { description: 'no name' },
    null,
  ], models: [] });
  assert.deepEqual(list.map((c) => c.name), ['compact', 'review', 'zq-greet']);
  assert.equal(list[2].argumentHint, '');
  assert.deepEqual(commandsOf({}), []);
  const cases: [string, string | null][] = [['/', ''], ['/rev', 'rev'], ['/review ', null], ['say /rev', null], ['', null], ['/a\nb', null]];
  for (const [text, want] of cases) assert.equal(slashQuery(text), want, JSON.stringify(text));
  assert.deepEqual(matching(list, 're').map((c) => c.name), ['review', 'zq-greet']);
  assert.deepEqual(matching(list, '').map((c) => c.name), ['compact', 'review', 'zq-greet']);
  assert.deepEqual(matching(list, 'xyz'), []);
});

test('the MCP servers Claude Code reports, each with its state; one without a name is left out', () => {
  assert.deepEqual(serversOf({ mcpServers: [{ name: 'notes', status: 'connected', serverInfo: { name: 'n' } }, { name: 'off', status: 'disabled' }, { name: 'odd' }, { status: 'failed' }] }), [
    { name: 'notes', status: 'connected' },
    { name: 'off', status: 'disabled' },
    { name: 'odd', status: '' },
  ]);
  assert.deepEqual(serversOf({ servers: [] }), []);
});
