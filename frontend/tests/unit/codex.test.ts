import assert from 'node:assert/strict';
import { test } from 'node:test';

import { applyItem, markAnswered, threadOf, type BatchItem, type CodexEntry } from '../../src/views/codex/model';

const chunk = (kind: string, itemId: string, text: string, droppedChars = 0): BatchItem => ({
  type: 'delta',
  chunk: { threadId: 't1', itemId, turnId: 'u1', kind, index: null, text, droppedChars, droppedLines: 0 },
});

test('chunks of one item grow one entry; command output keeps its drop count; other kinds are left out', () => {
  let list: CodexEntry[] = [];
  for (const item of [chunk('agentMessage', 'm1', 'Hel'), chunk('commandOutput', 'c1', 'a\n', 5), chunk('agentMessage', 'm1', 'lo'),
    chunk('reasoningText', 'r1', 'hmm'), chunk('commandOutput', 'c1', 'b\n', 2)])
    list = applyItem(list, item);
  assert.deepEqual(list, [
    { kind: 'agent', itemId: 'm1', text: 'Hello' },
    { kind: 'output', itemId: 'c1', text: 'a\nb\n', dropped: 7 },
  ]);
});

test('an approval becomes a card marked when the user answers; one a rule answered is only a note naming the rule', () => {
  const ask = (id: string, auto: { commandPrefix: string; decision: string } | null): BatchItem => ({
    type: 'request', id, method: 'item/commandExecution/requestApproval', approvalKind: 'commandExecutionDecision',
    params: { threadId: 't1', command: 'git status -s', cwd: '/w' }, autoDecision: auto,
  });
  let list = applyItem([], ask('a1', null));
  list = applyItem(list, ask('a2', { commandPrefix: 'git status', decision: 'allow' }));
  assert.equal(list[0].kind === 'approval' && list[0].answered, null);
  assert.deepEqual(list[1], { kind: 'ruled', command: 'git status -s', prefix: 'git status', decision: 'allow' });
  list = markAnswered(list, 'a1', 'deny');
  assert.equal(list[0].kind === 'approval' && list[0].answered, 'deny');
  assert.equal(threadOf(ask('a3', null)), 't1');
  assert.equal(threadOf({ type: 'request', id: 1, method: 'item/permissions/requestApproval', approvalKind: 'permissionsGrant',
    params: { conversationId: 'c9' }, autoDecision: null }), 'c9');
  assert.equal(threadOf({ type: 'exited', code: 1 }), null);
});

test('a finished item completes the stream: an unstreamed answer or output appears, a streamed answer takes its final text, streamed output stays', () => {
  const done = (item: Record<string, unknown>): BatchItem => ({ type: 'notification', method: 'item/completed', params: { threadId: 't1', turnId: 'u1', item } });
  let list: CodexEntry[] = [chunk('agentMessage', 'm1', 'Hel'), chunk('commandOutput', 'c1', 'a\n', 3)].reduce(applyItem, [] as CodexEntry[]);
  for (const item of [
    done({ type: 'agentMessage', id: 'm1', text: 'Hello there' }),
    done({ type: 'commandExecution', id: 'c1', aggregatedOutput: 'a\nb\n' }),
    done({ type: 'commandExecution', id: 'c2', aggregatedOutput: 'PERIWINKLE\n' }),
    done({ type: 'commandExecution', id: 'c3', aggregatedOutput: null }),
    done({ type: 'agentMessage', id: 'm2', text: 'Ran it' }),
    done({ type: 'userMessage', id: 'x1', content: [] }),
    done({ type: 'agentMessage', text: 'no id' }),
  ])
    list = applyItem(list, item);
  assert.deepEqual(list, [
    { kind: 'agent', itemId: 'm1', text: 'Hello there' },
    { kind: 'output', itemId: 'c1', text: 'a\n', dropped: 3 },
    { kind: 'output', itemId: 'c2', text: 'PERIWINKLE\n', dropped: 0 },
    { kind: 'agent', itemId: 'm2', text: 'Ran it' },
  ]);
});
