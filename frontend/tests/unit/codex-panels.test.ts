import assert from 'node:assert/strict';
import { test } from 'node:test';

import { serversOf, usageOf, windowsOf } from '../../src/views/codex/account';
import { applyItem, historyOf, markAnswered } from '../../src/views/codex/model';
import { savedOf } from '../../src/views/codex/saved';

test('the threads Codex keeps, marked when loaded; rows without an id are skipped', () => {
  const list = { data: [
    { id: 'thr_1', preview: 'fix the parser', cwd: '/p', updatedAt: 1765100000 },
    { id: 'thr_old', preview: '', cwd: '/q' },
    { preview: 'no id' },
    null,
  ], nextCursor: null };
  assert.deepEqual(savedOf(list, { data: ['thr_1', 7] }), [
    { id: 'thr_1', preview: 'fix the parser', cwd: '/p', updatedAt: 1765100000, loaded: true },
    { id: 'thr_old', preview: '', cwd: '/q', updatedAt: null, loaded: false },
  ]);
  assert.deepEqual(savedOf(null, null), []);
});

test('earlier turns show the user\'s words, the answers and command output, nothing else', () => {
  const turns = { data: [{ id: 't1', items: [
    { type: 'userMessage', id: 'u', content: [{ type: 'text', text: 'how?' }, { type: 'image', url: 'x' }, { type: 'text', text: 'now' }] },
    { type: 'reasoning', id: 'r', summary: ['thinking'] },
    { type: 'commandExecution', id: 'c', aggregatedOutput: 'ok\n' },
    { type: 'agentMessage', id: 'a', text: 'Like this.' },
    { type: 'agentMessage', id: 'empty', text: '' },
  ] }, { id: 't2' }] };
  assert.deepEqual(historyOf(turns), [
    { kind: 'user', text: 'how? now' },
    { kind: 'output', itemId: 'c', text: 'ok\n', dropped: 0 },
    { kind: 'agent', itemId: 'a', text: 'Like this.' },
  ]);
});

test('the rate-limit windows, the usage figures however nested, and the MCP servers', () => {
  assert.deepEqual(windowsOf({ rateLimits: { primary: { usedPercent: 42, windowDurationMins: 300, resetsAt: 9 }, secondary: { windowDurationMins: 5 }, planType: 'plus' } }), {
    windows: [{ name: 'primary', usedPercent: 42, windowMinutes: 300, resetsAt: 9 }],
    plan: 'plus',
  });
  assert.deepEqual(windowsOf({}), { windows: [], plan: '' });
  assert.deepEqual(usageOf({ usage: { inputTokens: 5, by: { day: 2 }, label: 'x', list: [1] }, total: 7 }), [['usage.inputTokens', 5], ['usage.by.day', 2], ['total', 7]]);
  assert.deepEqual(serversOf({ data: [{ name: 'docs', authStatus: 'unsupported', tools: { a: {}, b: {} } }, { name: '' }, { name: 'bare' }] }), [
    { name: 'docs', authStatus: 'unsupported', tools: 2 },
    { name: 'bare', authStatus: '', tools: 0 },
  ]);
});

test('a request that is no approval becomes a question card with its params, marked once answered', () => {
  const params = { threadId: 'thr_1', questions: [{ id: 'q' }] };
  let list = applyItem([], { type: 'request', id: 'ask-1', method: 'item/tool/requestUserInput', params, approvalKind: null, autoDecision: null });
  assert.deepEqual(list, [{ kind: 'request', id: 'ask-1', method: 'item/tool/requestUserInput', params: JSON.stringify(params, null, 2), answered: null }]);
  list = markAnswered(list, 'ask-1', 'answered');
  assert.equal(list[0].kind === 'request' && list[0].answered, 'answered');
});
