import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createBridge } from '../../src/ipc/bridge';
import { useBridge } from '../../src/ipc/invoke';
import { readUsage, runtimeLabel, tabStarted, usage, usageCells, usageTarget, type LiveSessionUsage } from '../../src/views/terminals/live-usage';
import type { Tab } from '../../src/views/terminals/tabs';

const base: LiveSessionUsage = {
  provider_id: 'claude-code',
  turn_input_tokens: 200, turn_output_tokens: 100, turn_cache_creation_tokens: 1000, turn_cache_read_tokens: 2000, turn_cost_usd: 0.0123,
  session_input_tokens: 300, session_output_tokens: 150, session_cache_creation_tokens: 1000, session_cache_read_tokens: 2000, session_cost_usd: 1.5,
  context_tokens: 3300, context_window: 0, model: 'claude-sonnet-4-5', today_cost_usd: 12.345, cost_is_estimate: false, cost_available: true, turn_count: 2,
};

test('the strip: tokens of the turn and the session, the context against its window, costs only where the tool has them', () => {
  const cases: [string, Partial<LiveSessionUsage>, string[]][] = [
    ['costs read from the tool', {}, ['turn 3,300 · $0.01', 'session 3,450 · $1.50', 'context 3,300', 'today $12.35']],
    ['costs from a price table', { cost_is_estimate: true, context_window: 272000, context_tokens: 136000 }, ['turn 3,300 · ≈$0.01', 'session 3,450 · ≈$1.50', 'context 136,000 / 272,000 (50%)', 'today ≈$12.35']],
    ['no costs', { cost_available: false, turn_cost_usd: 0, session_cost_usd: 0 }, ['turn 3,300', 'session 3,450', 'context 3,300']],
  ];
  for (const [name, patch, want] of cases)
    assert.deepEqual(usageCells({ ...base, ...patch }).map((c) => `${c.key} ${c.value}`), want, name);
});

test('only agent tabs of tools with readable sessions get a strip; a resumed one names its session', () => {
  const tab = (origin: Tab['origin']): Tab => ({ key: 't1', title: 'x', pid: 1, sessionId: 's', origin, exitCode: null });
  const agent = (toolId: string, resume: string | null) =>
    tab({ kind: 'agent', toolId, toolName: toolId, opts: { project_path: '/w/app', mode: resume ? 'resume' : 'new', resume_session_id: resume } });
  assert.deepEqual(usageTarget(agent('claude-code', null)), { toolId: 'claude-code', projectPath: '/w/app', resumed: null });
  assert.deepEqual(usageTarget(agent('codex', ' abc ')), { toolId: 'codex', projectPath: '/w/app', resumed: 'abc' });
  assert.equal(usageTarget(agent('gemini', 'abc')), null);
  assert.equal(usageTarget(tab({ kind: 'shell', cwd: '/w' })), null);
  assert.equal(usageTarget(tab(null)), null);
  assert.equal(usageTarget(null), null);
});

test('a fresh tab\'s session: for Claude Code the transcript begun since the start, for other tools one newer than the newest at the start', async () => {
  const calls: [string, Record<string, unknown>][] = [];
  let newest = 'old-session';
  useBridge(
    createBridge(async (url, init) => {
      const name = decodeURIComponent(url.slice('ipc://localhost/'.length));
      const args = JSON.parse(String(init.body)) as Record<string, unknown>;
      calls.push([name, args]);
      const runtime = { session_id: args.sessionId, model_id: 'claude-opus-4-1', display_name: 'Opus 4.1', effort: 'high', context_window_size: 200000, context_used_tokens: 1000, ts: 1 };
      const answer =
        name === 'detect_latest_provider_session' ? newest
        : name === 'get_latest_claude_session_id' ? null
        : name === 'detect_active_claude_session' ? 'claude-new'
        : name === 'get_claude_runtime_model' ? runtime
        : { ...base, provider_id: args.providerId };
      return new Response(JSON.stringify(answer), { status: 200, headers: { 'Content-Type': 'application/json' } });
    }),
  );
  const agent = (key: string, toolId: string, resume: string | null = null): Tab => ({
    key, title: key, pid: 1, sessionId: key, exitCode: null,
    origin: { kind: 'agent', toolId, toolName: toolId, opts: { project_path: '/w/app', mode: 'new', resume_session_id: resume } },
  });
  const codex = agent('c', 'codex');
  const resumed = agent('r', 'codex', 'held-by-r');
  tabStarted(codex, true);
  await readUsage(codex, [codex, resumed]);
  assert.deepEqual(usage.value, { tabKey: 'c', value: null, runtime: null }, 'the newest session is still the old one');
  assert.ok(!calls.some(([n]) => n === 'get_live_session_usage'));
  newest = 'held-by-r';
  await readUsage(codex, [codex, resumed]);
  assert.equal(usage.value?.value, null, 'a session another tab holds is not this one');
  newest = 'codex-new';
  await readUsage(codex, [codex, resumed]);
  assert.deepEqual(calls[calls.length - 1], ['get_live_session_usage', { providerId: 'codex', sessionRef: 'codex-new', projectPath: '/w/app' }]);
  assert.equal((usage.value?.value as LiveSessionUsage | null)?.provider_id, 'codex');

  const claude = agent('k', 'claude-code');
  tabStarted(claude, true);
  await readUsage(claude, [claude, codex]);
  const detect = calls.find(([n]) => n === 'detect_active_claude_session')![1];
  assert.deepEqual(detect.excludeIds, ['codex-new']);
  assert.ok(Number(detect.sinceMs) > 0, 'a fresh tab looks from its start');
  assert.deepEqual(calls[calls.length - 2][1], { providerId: 'claude-code', sessionRef: 'claude-new', projectPath: '/w/app' });
  // Claude Code's session also tells what it really runs with; the other tools' do not.
  assert.deepEqual(calls[calls.length - 1], ['get_claude_runtime_model', { sessionId: 'claude-new', workspaceId: null }]);
  assert.equal(usage.value?.runtime, 'Opus 4.1 · high');
  assert.equal(calls.filter(([n]) => n === 'get_claude_runtime_model').length, 1);
});

test('a Claude Code tab follows the transcript the tracker log names for it, its record moved along once per change', async () => {
  const calls: [string, Record<string, unknown>][] = [];
  let tracked: string | null = null;
  useBridge(
    createBridge(async (url, init) => {
      const name = decodeURIComponent(url.slice('ipc://localhost/'.length));
      const args = JSON.parse(String(init.body)) as Record<string, unknown>;
      calls.push([name, args]);
      const answer =
        name === 'get_latest_claude_session_id' ? tracked
        : name === 'detect_active_claude_session' ? 'found-by-folder'
        : name === 'get_claude_runtime_model' || name === 'update_session_cli_id' || name === 'bind_session_cli_id_if_null' ? null
        : base;
      return new Response(JSON.stringify(answer), { status: 200, headers: { 'Content-Type': 'application/json' } });
    }),
  );
  const agent = (key: string, toolId: string, resume: string | null = null): Tab => ({
    key, title: key, pid: 1, sessionId: `app-${key}`, exitCode: null,
    origin: { kind: 'agent', toolId, toolName: toolId, opts: { project_path: '/w/app', mode: resume ? 'resume' : 'new', resume_session_id: resume } },
  });
  const other = agent('o', 'codex', 'held-by-o');
  const read = async (tab: Tab) => {
    calls.length = 0;
    await readUsage(tab, [tab, other]);
    const usageRef = calls.find(([n]) => n === 'get_live_session_usage')?.[1].sessionRef ?? null;
    const moved = calls.filter(([n]) => n === 'update_session_cli_id').map(([, a]) => a.cliSessionId);
    const asked = calls.find(([n]) => n === 'get_latest_claude_session_id')?.[1];
    assert.deepEqual(asked, { appSessionId: tab.sessionId, excludeSessionId: ['held-by-o'], projectPath: '/w/app' });
    return { usageRef, moved, detected: calls.some(([n]) => n === 'detect_active_claude_session') };
  };
  // [what, the log's answer, a resumed tab?, the session read, the record moved to, the folder looked into]
  const cases: [string, string | null, boolean, string | null, string[], boolean][] = [
    ['no record yet: the folder is looked into', null, false, 'found-by-folder', [], true],
    ['the hook recorded the tab\'s transcript', 'first', false, 'first', ['first'], false],
    ['the same transcript again: the record stays', 'first', false, 'first', [], false],
    ['after /clear: the successor', 'cleared', false, 'cleared', ['cleared'], false],
    ['a resumed tab with no record yet: the resumed one', null, true, 'held-by-r', [], false],
    ['a resumed tab cleared: the successor', 'r-cleared', true, 'r-cleared', ['r-cleared'], false],
  ];
  const fresh = agent('k', 'claude-code');
  const resumedTab = agent('r', 'claude-code', 'held-by-r');
  tabStarted(fresh, true);
  tabStarted(resumedTab, true);
  for (const [what, answer, resumed, ref, moved, detected] of cases) {
    tracked = answer;
    const got = await read(resumed ? resumedTab : fresh);
    assert.deepEqual([got.usageRef, got.moved, got.detected], [ref, moved, detected], what);
  }
});

test('the runtime model reads as its name (or id) and its effort', () => {
  const state = (display_name: string | null, effort: string | null) => ({ model_id: 'claude-opus-4-1', display_name, effort });
  const cases: [string, ReturnType<typeof state> | null, string | null][] = [
    ['nothing recorded', null, null],
    ['name and effort', state('Opus 4.1', 'high'), 'Opus 4.1 · high'],
    ['no name: the id', state(null, 'low'), 'claude-opus-4-1 · low'],
    ['an empty name: the id', state('', null), 'claude-opus-4-1'],
    ['no effort', state('Opus 4.1', null), 'Opus 4.1'],
  ];
  for (const [name, given, want] of cases) assert.equal(runtimeLabel(given), want, name);
});
