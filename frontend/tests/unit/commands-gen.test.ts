import assert from 'node:assert/strict';
import { test } from 'node:test';

// @ts-expect-error: the generator is a plain ES module without types.
import { kindType, parseTable, render } from '../../gen-commands.mjs';
import type { CommandArgs } from '../../src/ipc/commands.gen';

test('each kind of the command table becomes its TypeScript type', () => {
  const cases: [string, string, boolean][] = [
    ['string', 'string', false],
    ['string?', 'string', true],
    ['u32', 'number', false],
    ['bool?', 'boolean', true],
    ['map', 'Record<string, string>', false],
    ['map:bool', 'Record<string, boolean>', false],
    ['string[]?', 'string[]', true],
    ['json[]', 'Json[]', false],
    ['record:SpawnOptions', "Rec<'SpawnOptions'>", false],
    ['record?:ApiProfileFilter', "Rec<'ApiProfileFilter'>", true],
    ['record:CopyItem[]', "Rec<'CopyItem'>[]", false],
    ['enum:overwrite|merge', "'overwrite' | 'merge'", false],
  ];
  for (const [kind, type, optional] of cases) assert.deepEqual(kindType(kind), { type, optional }, kind);
  assert.throws(() => kindType('u128'), /unknown argument kind "u128"/);
});

test('rows become argument types; shared objects and "-" take no argument', () => {
  const rows = parseTable('# c\npty_read\tasync\tmessage\traw\tpid:u32 @manager\nlist_x\tsync\tmessage\tjson\t@state\nping\tsync\tmessage\tjson\t-\n');
  const text = render(rows);
  assert.match(text, /'pty_read': \{ pid: number \};/);
  assert.match(text, /'list_x': Record<never, never>;/);
  assert.match(text, /'ping': Record<never, never>;/);
});

// The generated table itself, checked by the compiler: these lines fail `tsc` if a command's
// keys or kinds change under the page.
test('the generated types follow the core table', () => {
  const spawn: CommandArgs['pty_spawn'] = { file: 'bash', args: [], cols: 80, rows: 24, env: {} };
  const list: CommandArgs['list_provider_sessions'] = { providerId: 'codex', projectPath: '/p' };
  // @ts-expect-error: pid is a number
  const wrongKind: CommandArgs['pty_kill'] = { pid: '1' };
  // @ts-expect-error: there is no such key
  const wrongKey: CommandArgs['pty_kill'] = { id: 1 };
  assert.ok(spawn && list && wrongKind && wrongKey);
});
