import assert from 'node:assert/strict';
import { test } from 'node:test';

import { effortsOf, modelsOf, skillsOf } from '../../src/views/codex/catalogues';
import { insertPath, mentionAt, type Mention } from '../../src/views/codex/mention';
import { applyItem, dropTurns, markAnswered, settingsEffort, settingsModel, threadOf, turnEvent, type BatchItem, type CodexEntry } from '../../src/views/codex/model';
import { moved, queueOf } from '../../src/views/codex/queued';
import { matchesOf } from '../../src/views/codex/search';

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

test('a turn starts and ends by its notifications, the settings name the model; a notification without its ids is none', () => {
  const note = (method: string, params: Record<string, unknown>): BatchItem => ({ type: 'notification', method, params });
  assert.deepEqual(turnEvent(note('turn/started', { threadId: 't1', turn: { id: 'u1', status: 'inProgress' } })), { threadId: 't1', turnId: 'u1', running: true });
  assert.deepEqual(turnEvent(note('turn/completed', { threadId: 't1', turn: { id: 'u1', status: 'interrupted' } })), { threadId: 't1', turnId: 'u1', running: false });
  for (const item of [note('turn/started', { threadId: 't1' }), note('turn/started', { turn: { id: 'u1' } }), note('turn/started', { threadId: 't1', turn: { id: '' } }),
    note('item/completed', { threadId: 't1', turn: { id: 'u1' } }), { type: 'exited', code: 0 } as BatchItem])
    assert.equal(turnEvent(item), null, JSON.stringify(item));
  assert.deepEqual(settingsModel(note('thread/settings/updated', { threadId: 't1', threadSettings: { model: 'gpt-b', cwd: '/w' } })), { threadId: 't1', model: 'gpt-b' });
  assert.equal(settingsModel(note('thread/settings/updated', { threadId: 't1', threadSettings: { model: '' } })), null);
  assert.equal(settingsModel(note('thread/settings/updated', { threadSettings: { model: 'gpt-b' } })), null);
  // The effort: a level, null for the model's default, nothing when the notice leaves it out.
  const effortCases: [Record<string, unknown>, unknown][] = [
    [{ effort: 'high' }, { threadId: 't1', effort: 'high' }],
    [{ effort: null }, { threadId: 't1', effort: null }],
    [{ model: 'gpt-b' }, null],
    [{ effort: 3 }, null],
  ];
  for (const [threadSettings, expected] of effortCases)
    assert.deepEqual(settingsEffort(note('thread/settings/updated', { threadId: 't1', threadSettings })), expected, JSON.stringify(threadSettings));
});

test('a model\'s efforts come from the catalogue, the configured level its default only where the model supports it', () => {
  const catalog = (configured: string | null) => ({
    models: [{ slug: 'm1', supported: ['low', 'high'], default_effort: 'low', hidden: false }],
    configured_effort: configured,
    configured_model: null,
  });
  assert.deepEqual(effortsOf(catalog(null), 'm1'), { supported: ['low', 'high'], byDefault: 'low' });
  assert.deepEqual(effortsOf(catalog('high'), 'm1'), { supported: ['low', 'high'], byDefault: 'high' });
  assert.deepEqual(effortsOf(catalog('xhigh'), 'm1'), { supported: ['low', 'high'], byDefault: 'low' });
  assert.deepEqual(effortsOf(catalog(null), 'other'), { supported: [], byDefault: null });
  assert.deepEqual(effortsOf(null, 'm1'), { supported: [], byDefault: null });
});

test('rolling back turns cuts the stream at the user message that began the nth last turn; a steer begins none', () => {
  const user = (text: string, steer = false): CodexEntry => (steer ? { kind: 'user', text, steer } : { kind: 'user', text });
  const agent = (text: string): CodexEntry => ({ kind: 'agent', itemId: text, text });
  const stream = [user('one'), agent('a1'), user('two'), user('more', true), agent('a2'), user('three'), agent('a3')];
  const cases: [number, CodexEntry[]][] = [
    [1, stream.slice(0, 5)],
    [2, stream.slice(0, 2)],
    [3, []],
    [9, []],
    [0, stream],
  ];
  for (const [n, want] of cases) assert.deepEqual(dropTurns(stream, n), want, `n=${n}`);
  assert.deepEqual(dropTurns([agent('resumed')], 1), [agent('resumed')]);
});

test('a review leaves its findings as an answer of Codex', () => {
  const done = (item: Record<string, unknown>): BatchItem => ({ type: 'notification', method: 'item/completed', params: { threadId: 't1', item } });
  const list = [done({ type: 'enteredReviewMode', id: 'r0', review: 'current changes' }), done({ type: 'exitedReviewMode', id: 'r1', review: 'No issues.' }),
    done({ type: 'exitedReviewMode', id: 'r2', review: '' })].reduce(applyItem, [] as CodexEntry[]);
  assert.deepEqual(list, [{ kind: 'agent', itemId: 'r1', text: 'No issues.' }]);
});

test('an @ before the caret is a file mention; picking a file replaces it with the path', () => {
  const cases: [string, number, Mention | null][] = [
    ['@', 1, { start: 0, query: '' }],
    ['look at @src/al', 15, { start: 8, query: 'src/al' }],
    ['look at @src/al then', 15, { start: 8, query: 'src/al' }],
    ['mail me@host', 12, null],
    ['look at @src al', 15, null],
    ['a @b @c', 7, { start: 5, query: 'c' }],
    ['line\n@x', 7, { start: 5, query: 'x' }],
  ];
  for (const [text, caret, want] of cases) assert.deepEqual(mentionAt(text, caret), want, text);
  assert.deepEqual(insertPath('tidy @ts', 8, { start: 5, query: 'ts' }, 'src/alpha.ts'), { text: 'tidy src/alpha.ts ', caret: 18 });
  assert.deepEqual(insertPath('see @al now', 7, { start: 4, query: 'al' }, 'src/alpha.ts'), { text: 'see src/alpha.ts now', caret: 17 });
  assert.deepEqual(insertPath('@my', 3, { start: 0, query: 'my' }, 'docs/my "notes".md'), { text: '"docs/my \\"notes\\".md" ', caret: 23 });
});

test('the app-server answers read into models, skills, file matches and the queue, ignoring what has no use', () => {
  assert.deepEqual(modelsOf({ data: [
    { id: 'm1', model: 'gpt-a', displayName: 'GPT A', isDefault: true },
    { id: 'm2', model: 'gpt-b', displayName: '', isDefault: false },
    { id: 'm3', model: 'gpt-hidden', displayName: 'Hidden', hidden: true },
    { id: 'only-id' },
    null,
  ] }), [
    { model: 'gpt-a', displayName: 'GPT A', isDefault: true },
    { model: 'gpt-b', displayName: 'gpt-b', isDefault: false },
    { model: 'only-id', displayName: 'only-id', isDefault: false },
  ]);
  assert.deepEqual(modelsOf({ items: [] }), []);
  const skillsAnswer = { data: [
    { cwd: '/other', skills: [{ name: 'x', description: 'no', path: '/other/x' }] },
    { cwd: '/w', skills: [{ name: 'tidy', description: 'Sort imports', shortDescription: 'Sort', path: '/w/tidy/SKILL.md' },
      { name: 'off', description: '', path: '/w/off', enabled: false }, { name: 'nopath' }] },
  ] };
  assert.deepEqual(skillsOf(skillsAnswer, '/w'), [{ name: 'tidy', description: 'Sort', path: '/w/tidy/SKILL.md' }]);
  const files = Array.from({ length: 20 }, (_, i) => ({ root: '/w', path: `f${i}.ts`, file_name: `f${i}.ts`, score: 1 }));
  const m = matchesOf({ sessionId: 's1', query: 'f', files: [{ root: '/w', path: '' }, ...files] });
  assert.equal(m?.paths.length, 12);
  assert.equal(m?.paths[0], 'f0.ts');
  assert.equal(matchesOf({ sessionId: 's1', files: [] }), null);
  assert.deepEqual(queueOf({ data: [
    { id: 'q1', input: [{ type: 'text', text: 'first' }, { type: 'skill', name: 'tidy', path: '/p' }, { type: 'text', text: 'line' }] },
    { id: '', input: [] },
    { input: [{ type: 'text', text: 'no id' }] },
    { id: 'q2' },
  ] }), [{ id: 'q1', text: 'first\nline' }, { id: 'q2', text: '' }]);
});

test('moving a queued message sends the whole new order, kept inside the list', () => {
  const list = ['a', 'b', 'c'].map((id) => ({ id, text: id }));
  const cases: [string, number, string[]][] = [
    ['c', -1, ['a', 'c', 'b']],
    ['a', -1, ['a', 'b', 'c']],
    ['a', 1, ['b', 'a', 'c']],
    ['c', 1, ['a', 'b', 'c']],
    ['gone', 1, ['a', 'b', 'c']],
  ];
  for (const [id, by, want] of cases) assert.deepEqual(moved(list, id, by), want, `${id} ${by}`);
});
