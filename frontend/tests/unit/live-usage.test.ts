import assert from 'node:assert/strict';
import { test } from 'node:test';

import { usageCells, usageTarget, type LiveSessionUsage } from '../../src/views/terminals/live-usage';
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
