// The usage strip under an agent terminal: which tool session the tab runs (for Claude Code the
// transcript the tracker log names for the tab, which follows a /clear, else the one that began
// in its folder after the tab started; the one it resumed; for the other tools the folder's
// newest session once it is not the one that was newest at the start), its usage from
// `get_live_session_usage`, and the strip's texts. The model part is pure.
import { signal } from '@preact/signals';

import { report } from '../../app/toasts';
import { invoke, type Reply } from '../../ipc/invoke';
import { costText, tokenText } from '../dashboard/usage-model';
import type { Tab } from './tabs';

export type LiveSessionUsage = Reply<'LiveSessionUsage'>;

// The tools whose sessions the core can read usage from.
export const USAGE_TOOLS = ['claude-code', 'codex', 'opencode', 'grok', 'kimi-code', 'codebuddy', 'pi'];

export interface UsageCell {
  key: 'turn' | 'session' | 'context' | 'today';
  value: string;
}

// Turn and session: all tokens of the entries (input, output, both caches); costs only where the
// tool has them, marked "≈" when they come from a price table.
export function usageCells(u: LiveSessionUsage): UsageCell[] {
  const cost = (usd: number) => (u.cost_available ? ` · ${u.cost_is_estimate ? '≈' : ''}${costText(usd)}` : '');
  const turn = u.turn_input_tokens + u.turn_output_tokens + u.turn_cache_creation_tokens + u.turn_cache_read_tokens;
  const session = u.session_input_tokens + u.session_output_tokens + u.session_cache_creation_tokens + u.session_cache_read_tokens;
  const context = u.context_window
    ? `${tokenText(u.context_tokens)} / ${tokenText(u.context_window)} (${Math.round((100 * u.context_tokens) / u.context_window)}%)`
    : tokenText(u.context_tokens);
  const cells: UsageCell[] = [
    { key: 'turn', value: tokenText(turn) + cost(u.turn_cost_usd) },
    { key: 'session', value: `${tokenText(session)}${cost(u.session_cost_usd)}` },
    { key: 'context', value: context },
  ];
  if (u.cost_available) cells.push({ key: 'today', value: `${u.cost_is_estimate ? '≈' : ''}${costText(u.today_cost_usd)}` });
  return cells;
}

// The tool and folder of an agent tab whose usage can be read; none for shells and other tools.
export function usageTarget(tab: Tab | null): { toolId: string; projectPath: string; resumed: string | null } | null {
  const o = tab?.origin;
  if (!o || o.kind !== 'agent' || !USAGE_TOOLS.includes(o.toolId)) return null;
  return { toolId: o.toolId, projectPath: o.opts.project_path, resumed: o.opts.resume_session_id?.trim() || null };
}

// Per tab: when it started and the folder's newest session then (for finding its own), and the
// session found for it.
const startedAt = new Map<string, number>();
const newestAtStart = new Map<string, Promise<string | null>>();
const found = new Map<string, string>();

// A start whose newest session cannot be read has none to compare with; the same lookup when
// the strip reads shows its failure there.
const newestSession = (toolId: string, projectPath: string) =>
  invoke('detect_latest_provider_session', { providerId: toolId, projectPath }).catch(() => null);

// `runtime`: what a Claude Code session really runs with (its model and effort, changed by slash
// commands in the terminal), as its status-line script last wrote it.
export const usage = signal<{ tabKey: string; value: LiveSessionUsage | null; runtime?: string | null } | null>(null);

// "Opus 4.1 · high": the model's name (or id) and the effort when there is one.
export function runtimeLabel(state: { model_id: string; display_name: string | null; effort: string | null } | null): string | null {
  if (!state) return null;
  return [state.display_name || state.model_id, state.effort].filter(Boolean).join(' · ');
}

export function tabStarted(tab: Tab, fresh: boolean): void {
  // A restored tab's start is unknown: its folder's newest session is taken.
  startedAt.set(tab.key, fresh ? Date.now() : 0);
  found.delete(tab.key);
  const target = usageTarget(tab);
  if (fresh && target && !target.resumed && target.toolId !== 'claude-code') newestAtStart.set(tab.key, newestSession(target.toolId, target.projectPath));
  else newestAtStart.delete(tab.key);
}

export function tabClosed(tab: Tab): void {
  startedAt.delete(tab.key);
  newestAtStart.delete(tab.key);
  found.delete(tab.key);
  if (usage.value?.tabKey === tab.key) usage.value = null;
}

// The tab's record moves with the transcript the tab is on, so the sessions list resumes and shows
// that one.
function follow(tab: Tab, id: string): string {
  if (found.get(tab.key) !== id) {
    found.set(tab.key, id);
    void invoke('update_session_cli_id', { id: tab.sessionId, cliSessionId: id }).catch(report);
  }
  return id;
}

async function sessionRef(tab: Tab, target: NonNullable<ReturnType<typeof usageTarget>>, all: readonly Tab[]): Promise<string | null> {
  // Sessions other tabs hold are not this one's.
  const excludeIds = all.flatMap((t) => (t.key === tab.key ? [] : [found.get(t.key) ?? usageTarget(t)?.resumed ?? []].flat()));
  // Claude Code's start hook records the tab's session id with each transcript it begins; without
  // a record yet (the hook not installed, no message written) the folder is looked into.
  if (target.toolId === 'claude-code') {
    const current = await invoke('get_latest_claude_session_id', { appSessionId: tab.sessionId, excludeSessionId: excludeIds, projectPath: target.projectPath });
    if (current) return follow(tab, current);
  }
  if (target.resumed) return target.resumed;
  const known = found.get(tab.key);
  if (known) return known;
  let id: string | null;
  if (target.toolId === 'claude-code') {
    id = await invoke('detect_active_claude_session', {
      projectPath: target.projectPath,
      expectedSessionId: '',
      sinceMs: startedAt.get(tab.key) ?? 0,
      excludeIds,
    });
  } else {
    // These tools' stores tell no start time: a session counts once it is newer than the one
    // that was newest when the tab started.
    id = await invoke('detect_latest_provider_session', { providerId: target.toolId, projectPath: target.projectPath });
    if (id && (id === (await newestAtStart.get(tab.key)) || excludeIds.includes(id))) id = null;
  }
  if (id) {
    found.set(tab.key, id);
    // The tab's record learns the tool's session id once, so the sessions list (read anew when
    // shown) resumes it and shows its transcript; a record bound already keeps its id.
    void invoke('bind_session_cli_id_if_null', { id: tab.sessionId, cliSessionId: id, origin: 'detected' }).catch(report);
  }
  return id;
}

// One reading for the tab; the strip keeps the last one until a new one arrives.
export async function readUsage(tab: Tab, all: readonly Tab[]): Promise<void> {
  const target = usageTarget(tab);
  if (!target) {
    usage.value = null;
    return;
  }
  const ref = await sessionRef(tab, target, all);
  const value = ref
    ? await invoke('get_live_session_usage', { providerId: target.toolId, sessionRef: ref, projectPath: target.projectPath })
    : null;
  const runtime = ref && target.toolId === 'claude-code' ? runtimeLabel(await invoke('get_claude_runtime_model', { sessionId: ref, workspaceId: null })) : null;
  usage.value = { tabKey: tab.key, value, runtime };
}
