import assert from 'node:assert/strict';
import { test } from 'node:test';

import { applyItems, type ChatEntry } from '../../src/views/chat/model';

const ev = (event: unknown) => ({ kind: 'event', event });
const delta = (text: string) => ev({ type: 'stream_event', event: { type: 'content_block_delta', delta: { type: 'text_delta', text } } });

test('a streamed reply grows, then the whole message replaces it with its tool calls', () => {
  let list: ChatEntry[] = [{ kind: 'user', text: 'hi' }];
  list = applyItems(list, [delta('Hel'), delta('lo')]);
  assert.deepEqual(list[1], { kind: 'assistant', text: 'Hello', streaming: true });
  list = applyItems(list, [
    ev({ type: 'assistant', message: { content: [{ type: 'text', text: 'Hello!' }, { type: 'tool_use', id: 't1', name: 'Read', input: { file_path: '/a' } }] } }),
    ev({ type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 't1', content: [{ type: 'text', text: 'body' }] }] } }),
    ev({ type: 'result', session_id: 's' }),
  ]);
  assert.deepEqual(
    list.map((e) => e.kind),
    ['user', 'assistant', 'tool_use', 'tool_result'],
  );
  assert.deepEqual(list[1], { kind: 'assistant', text: 'Hello!', streaming: false });
  assert.equal(list[2].kind === 'tool_use' && list[2].name, 'Read');
  assert.equal(list[3].kind === 'tool_result' && list[3].text, 'body');
});

test('an interrupted turn keeps what streamed; lines that are not events become notices', () => {
  let list = applyItems([{ kind: 'user', text: 'long' }], [delta('part')]);
  list = applyItems(list, [ev({ type: 'result', subtype: 'error_during_execution', is_error: true, result: 'stopped' })]);
  assert.deepEqual(list[1], { kind: 'assistant', text: 'part', streaming: false });
  assert.deepEqual(list[2], { kind: 'notice', text: 'stopped' });
  list = applyItems(list, [{ kind: 'raw', line: 'plain' }, { kind: 'oversized', bytes: 9000000 }, { kind: 'stderr', line: 'noise' }, ev(42)]);
  assert.deepEqual(list.slice(3), [
    { kind: 'notice', text: 'plain' },
    { kind: 'notice', text: '[9000000 bytes]' },
  ]);
});

test('no login is said once, with where to sign in, instead of Claude Code\'s message and its repeat', () => {
  const notLoggedIn = 'Not logged in · Please run /login';
  let list: ChatEntry[] = [{ kind: 'user', text: 'hi' }];
  list = applyItems(list, [
    ev({ type: 'assistant', message: { model: '<synthetic>', content: [{ type: 'text', text: notLoggedIn }] } }),
    ev({ type: 'result', subtype: 'success', is_error: true, result: notLoggedIn }),
  ]);
  assert.deepEqual(list, [{ kind: 'user', text: 'hi' }, { kind: 'signedOut' }]);
  // Another error said as a message and as the result shows once, as Claude Code said it.
  list = applyItems([{ kind: 'user', text: 'again' }], [
    ev({ type: 'assistant', message: { model: '<synthetic>', content: [{ type: 'text', text: 'API Error: 529 overloaded' }] } }),
    ev({ type: 'result', is_error: true, result: 'API Error: 529 overloaded' }),
  ]);
  assert.deepEqual(list.map((e) => e.kind), ['user', 'assistant']);
});
