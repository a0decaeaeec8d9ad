import assert from 'node:assert/strict';
import { test } from 'node:test';

import { applyFilters, mergeRows, NO_FILTERS, projectsOf, readableExcerpt, stampMs, titlesToTake, type AppSession, type ToolSession } from '../../src/views/sessions/model';

function app(id: string, over: Partial<AppSession> = {}): AppSession {
  return {
    id,
    title: `app ${id}`,
    project_path: '/p/one',
    is_favorite: false,
    is_locked: false,
    status: 'closed',
    claude_session_id: null,
    color: null,
    provider_id: 'claude-code',
    created_at: '2026-01-01T00:00:00Z',
    updated_at: '2026-01-01T00:00:00Z',
    deleted_at: null,
    last_message: null,
    cli_args: null,
    has_memory: false,
    model: '',
    effort: null,
    forked_from_cli_session_id: null,
    workspace_id: 'local',
    binding_state: null,
    title_source: null,
    ...over,
  };
}

function tool(provider: string, id: string, kind: ToolSession['status']['kind'], over: Partial<ToolSession> = {}): ToolSession {
  return {
    provider_id: provider,
    cli_session_id: id,
    project_path: '/p/two',
    title: null,
    created_at: '2026-02-01T00:00:00Z',
    updated_at: '2026-02-01T00:00:00Z',
    message_count: 4,
    file_path: `/x/${id}`,
    status: { kind, local_id: null, local_title: null, reason: null },
    ...over,
  };
}

test('one row per session: a recorded tool session shows through its record, a trashed one not again', () => {
  const rows = mergeRows(
    [app('a', { claude_session_id: 'c1' }), app('b', { deleted_at: '2026-03-01', claude_session_id: 'c2' })],
    [tool('claude-code', 'c1', 'exists'), tool('claude-code', 'c2', 'in_trash'), tool('codex', 'x1', 'importable'), tool('claude-code', 'c3', 'importable')],
  );
  assert.deepEqual(rows.map((r) => r.key).sort(), ['app:a', 'app:b', 'tool:claude-code:c3', 'tool:codex:x1']);
  assert.equal(rows.find((r) => r.key === 'app:a')?.messageCount, 4);
  assert.equal(rows.find((r) => r.key === 'tool:codex:x1')?.title, 'x1', 'a session without a title shows its id');
});

test('favourites come first, then the newest change', () => {
  const rows = mergeRows(
    [app('old', { updated_at: '2025-01-01T00:00:00Z' }), app('fav', { is_favorite: true, updated_at: '2024-01-01T00:00:00Z' }), app('new', { updated_at: '2026-06-01T00:00:00Z' })],
    [],
  );
  assert.deepEqual(rows.map((r) => r.appId), ['fav', 'new', 'old']);
});

test('filters: tool, project, date, favourites, trash and title words combine', () => {
  const now = Date.parse('2026-06-10T12:00:00Z');
  const rows = mergeRows(
    [
      app('a', { title: 'Fix the login bug', updated_at: '2026-06-10T08:00:00Z', is_favorite: true }),
      app('b', { title: 'Refactor login', provider_id: 'codex', updated_at: '2026-06-05T08:00:00Z' }),
      app('c', { title: 'Old work', updated_at: '2026-01-05T08:00:00Z', project_path: '/p/two' }),
      app('d', { title: 'Gone', deleted_at: '2026-06-01' }),
    ],
    [],
  );
  const ids = (f: Partial<typeof NO_FILTERS>) => applyFilters(rows, { ...NO_FILTERS, ...f }, now).map((r) => r.appId).sort();
  const cases: [Partial<typeof NO_FILTERS>, string[]][] = [
    [{}, ['a', 'b', 'c']],
    [{ tool: 'codex' }, ['b']],
    [{ project: '/p/two' }, ['c']],
    [{ range: 'today' }, ['a']],
    [{ range: 'week' }, ['a', 'b']],
    [{ favorites: true }, ['a']],
    [{ trash: true }, ['d']],
    [{ title: 'LOGIN fix' }, ['a']],
    [{ title: 'login', range: 'month', tool: 'claude-code' }, ['a']],
  ];
  for (const [f, want] of cases) assert.deepEqual(ids(f), want, JSON.stringify(f));
});

test('stamps come as RFC 3339, as SQLite text or as epoch numbers', () => {
  assert.equal(stampMs('2026-01-02T03:04:05Z'), Date.parse('2026-01-02T03:04:05Z'));
  assert.equal(stampMs('1767323045000'), 1767323045000);
  assert.equal(stampMs('1767323045'), 1767323045000);
  assert.ok(stampMs('2026-01-02 03:04:05') > 0);
  assert.equal(stampMs('garbage'), 0);
});

test('projects are offered most used first', () => {
  const rows = mergeRows([app('a'), app('b'), app('c', { project_path: '/p/z' })], []);
  assert.deepEqual(projectsOf(rows), ['/p/one', '/p/z']);
});

test('a record takes its tool\'s title only when the person did not name it and the tool names it otherwise', () => {
  const cases: { name: string; record: Partial<AppSession>; toolTitle: string | null; want: string | null }[] = [
    { name: 'default title, tool names it', record: { title: '新会话', title_source: 'default' }, toolTitle: 'Fix the build', want: 'Fix the build' },
    { name: 'imported untitled', record: { title: '新会话', title_source: 'cli' }, toolTitle: '  Fix the build ', want: 'Fix the build' },
    { name: 'title source unknown', record: { title: '新会话', title_source: null }, toolTitle: 'Fix the build', want: 'Fix the build' },
    { name: 'named by the person', record: { title: 'Mine', title_source: 'user' }, toolTitle: 'Fix the build', want: null },
    { name: 'already the tool\'s', record: { title: 'Fix the build', title_source: 'cli' }, toolTitle: 'Fix the build', want: null },
    { name: 'tool has no title', record: { title: '新会话', title_source: 'default' }, toolTitle: null, want: null },
    { name: 'tool title blank', record: { title: '新会话', title_source: 'default' }, toolTitle: '   ', want: null },
    { name: 'in the trash', record: { title: '新会话', title_source: 'default', deleted_at: '2026-03-01' }, toolTitle: 'Fix the build', want: null },
    { name: 'another tool\'s session of the same id', record: { title: '新会话', title_source: 'default', provider_id: 'codex' }, toolTitle: 'Fix the build', want: null },
    { name: 'no transcript bound', record: { title: '新会话', title_source: 'default', claude_session_id: null }, toolTitle: 'Fix the build', want: null },
  ];
  for (const c of cases) {
    const got = titlesToTake([app('r', { claude_session_id: 'c1', ...c.record })], [tool('claude-code', 'c1', 'exists', { title: c.toolTitle })]);
    assert.deepEqual(got, c.want === null ? [] : [{ id: 'r', title: c.want }], c.name);
  }
});

test('a hit excerpt shows the tool marks in the page language, also marks cut by the excerpt', () => {
  const use = (name: string) => `Tool call: ${name}`;
  const cases: [string, string][] = [
    ['[使用工具: Read] then text', '[Tool call: Read] then text'],
    ['a [工具结果] b [使用工具: Bash]', 'a [Tool result] b [Tool call: Bash]'],
    ['...用工具: Read] found it', '...[Tool call: Read] found it'],
    ['...具结果] found it', '...[Tool result] found it'],
    ['found it [使用工具: Gr...', 'found it ...'],
    ['found it [工具...', 'found it ...'],
    ['plain [x] text...', 'plain [x] text...'],
    ['...使用说明 [a] ...', '...使用说明 [a] ...'],
  ];
  for (const [excerpt, shown] of cases) assert.equal(readableExcerpt(excerpt, use, 'Tool result'), shown, excerpt);
});
