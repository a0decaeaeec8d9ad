import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CLEARED_MARKER, clearBoundaries, findMessages, fromChatHistory, fromCli, promptIndex } from '../../src/views/transcript/model';

const chat = fromChatHistory([
  { role: 'human', timestamp: null, blocks: [{ type: 'text', text: 'Please fix the parser' }] },
  {
    role: 'assistant',
    timestamp: null,
    blocks: [
      { type: 'thinking', text: 'the tokenizer drops quotes' },
      { type: 'toolUse', id: 't1', name: 'Edit', input: { file: 'lexer.cpp' } },
      { type: 'toolResult', toolUseId: 't1', text: 'ok', isError: false },
      { type: 'text', text: 'Done.' },
    ],
  },
  { role: 'system', timestamp: null, blocks: [{ type: 'text', text: CLEARED_MARKER }] },
  { role: 'human', timestamp: null, blocks: [{ type: 'text', text: 'Now the Lexer docs' }], parts: [{ kind: 'image', path: '/tmp/i.png', media_type: 'image/png' }] },
]);

test('chat-history messages keep their blocks; images come after the text', () => {
  assert.deepEqual(chat[1].blocks.map((b) => b.kind), ['thinking', 'toolUse', 'toolResult', 'text']);
  assert.deepEqual(chat[3].blocks.map((b) => b.kind), ['text', 'image']);
  assert.deepEqual(fromCli([{ role: 'user', content: 'hi', timestamp: null }])[0].blocks, [{ kind: 'text', text: 'hi' }]);
});

test('find looks in text, thinking and tool inputs, case-folded', () => {
  assert.deepEqual(findMessages(chat, 'LEXER'), [1, 3]);
  assert.deepEqual(findMessages(chat, 'tokenizer'), [1]);
  assert.deepEqual(findMessages(chat, '   '), []);
});

test('/clear boundaries and prompts are jump targets', () => {
  assert.deepEqual(clearBoundaries(chat), [2]);
  assert.equal(promptIndex(chat, 'Now the Lexer docs'), 3);
  assert.equal(promptIndex(chat, 'never said'), -1);
});
