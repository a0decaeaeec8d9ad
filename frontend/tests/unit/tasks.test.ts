import assert from 'node:assert/strict';
import { test } from 'node:test';

import { langOverride } from '../../src/i18n';
import type { ProjectTask } from '../../src/views/tasks/api';
import { draftOf, isAdded, parseEnv, parsePort, readDraft, reorder, taskIdOfSession, taskState } from '../../src/views/tasks/model';

const task = (over: Partial<ProjectTask>): ProjectTask => ({
  id: 1, project_path: '/p', name: 'dev', command: 'npm run dev', cwd: null, env: null, port_hint: null,
  display_order: 0, source: 'package.json', created_at: '', updated_at: '', ...over,
});
const msg = { required: 'required', port: 'port', envLine: (n: number) => `line ${n}` };

test('a task shows its run, or a port busy only when it does not run itself', () => {
  const cases: [Parameters<typeof taskState>, string][] = [
    [[undefined, undefined], 'idle'],
    [['idle', false], 'idle'],
    [['idle', true], 'portBusy'],
    [['running', true], 'running'],
    [['running', false], 'running'],
    [['exited', true], 'portBusy'],
    [['exited', undefined], 'exited'],
    [['crashed', false], 'crashed'],
  ];
  for (const [args, want] of cases) assert.equal(taskState(...args), want, JSON.stringify(args));
});

test('a proposal counts as added when the project has its command, spaces aside', () => {
  const saved = [task({ command: '  npm run dev ' })];
  assert.equal(isAdded({ name: 'x', command: 'npm run dev', port_hint: null, source: 's' }, saved), true);
  assert.equal(isAdded({ name: 'dev', command: 'npm run dev -- --host', port_hint: null, source: 's' }, saved), false);
});

test('task terminals are told by their session id', () => {
  const cases: [string | null, number | null][] = [
    ['project-task:12:0', 12],
    ['project-task:3:41', 3],
    ['project-task:x:1', null],
    ['project-task:12', null],
    ['9e0c-uuid', null],
    [null, null],
  ];
  for (const [sid, want] of cases) assert.equal(taskIdOfSession(sid), want, String(sid));
});

test('ports and environment lines as typed', () => {
  const ports: [string, number | null | undefined][] = [['', null], ['  ', null], ['5173', 5173], [' 80 ', 80], ['0', undefined], ['65536', undefined], ['12a', undefined], ['-1', undefined], ['1.5', undefined]];
  for (const [text, want] of ports) assert.equal(parsePort(text), want, text);
  assert.deepEqual(parseEnv('A=1\n\n B_2 = x=y \r\nEMPTY='), { env: { A: '1', B_2: ' x=y ', EMPTY: '' } });
  assert.deepEqual(parseEnv('A=1\nnot a pair'), { line: 2 });
  assert.deepEqual(parseEnv('A=1\n1X=2'), { line: 2 });
  assert.deepEqual(parseEnv('=value'), { line: 1 });
});

test('the form reads back into a task, or names every bad field', () => {
  const saved = task({ cwd: 'web', env: { NODE_ENV: 'development' }, port_hint: 5173 });
  assert.deepEqual(readDraft(draftOf(saved), msg, saved), {
    fields: { name: 'dev', command: 'npm run dev', cwd: 'web', env: { NODE_ENV: 'development' }, port_hint: 5173 },
  });
  assert.deepEqual(readDraft({ name: ' serve ', command: ' make run ', cwd: ' ', port: '', env: '' }, msg, null), {
    fields: { name: 'serve', command: 'make run', cwd: null, env: {}, port_hint: null },
  });
  assert.deepEqual(readDraft({ name: ' ', command: '', cwd: '', port: '99999', env: 'X' }, msg, null), {
    errors: { name: 'required', command: 'required', port: 'port', env: 'line 1' },
  });
});

test('a name the scan gave is shown in the page\'s language and stays stored as it was', () => {
  langOverride.value = 'en';
  try {
    const cases: [string, string, string, string][] = [
      // stored, shown, typed, saved
      ['构建 + 启动 app', 'Build + start app', 'Build + start app', '构建 + 启动 app'],
      ['启动 app（已构建）', 'Start app (built)', 'Start app (built) ', '启动 app（已构建）'],
      ['web: adb logcat (实时日志)', 'web: adb logcat (live log)', 'logcat', 'logcat'],
      ['启动 Api · server', 'Start Api · server', 'Start Api · server', '启动 Api · server'],
      ['dev', 'dev', 'dev', 'dev'],
    ];
    for (const [stored, shown, typed, saved] of cases) {
      const t = task({ name: stored });
      const draft = draftOf(t);
      assert.equal(draft.name, shown, stored);
      const read = readDraft({ ...draft, name: typed }, msg, t);
      assert.ok('fields' in read && read.fields.name === saved, stored);
    }
  } finally {
    langOverride.value = '';
  }
});

test('moving a task writes the orders of the places that change', () => {
  const list = [task({ id: 10, display_order: 0 }), task({ id: 11, display_order: 1 }), task({ id: 12, display_order: 2 })];
  assert.deepEqual(reorder(list, 12, -1), [[12, 1], [11, 2]]);
  assert.deepEqual(reorder(list, 10, 1), [[11, 0], [10, 1]]);
  assert.deepEqual(reorder(list, 10, -1), []);
  assert.deepEqual(reorder(list, 12, 1), []);
  assert.deepEqual(reorder(list, 99, 1), []);
  // Rows made with equal orders still move as the list shows them.
  const same = [task({ id: 1, display_order: 5 }), task({ id: 2, display_order: 5 })];
  assert.deepEqual(reorder(same, 2, -1), [[2, 0], [1, 1]]);
});
