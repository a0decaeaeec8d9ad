// The Codex area: the threads opened on the core's one Codex app-server, their turn streams from
// `codex-appserver:batch` with the turn each one runs now, the approvals waiting for an answer,
// the standing rules and the connection's status from `codex-appserver:status`.
import { signal } from '@preact/signals';

import { report } from '../../app/toasts';
import { invoke, listen, type Reply } from '../../ipc/invoke';
import { projectPath } from '../terminals/project';
import { applyItem, historyOf, markAnswered, settingsEffort, settingsModel, textInput, threadOf, turnEvent, type BatchItem, type CodexEntry, type UserInput } from './model';

export type AppServerStatus = Reply<'AppServerStatus'>;

export type ApprovalRule = Reply<'ApprovalRule'>;

export interface CodexThread {
  id: string;
  cwd: string;
  entries: CodexEntry[];
  // The turn running now (Stop and Steer act on it), null between turns.
  turnId: string | null;
  // The model of its turns, '' while the app-server has not named it.
  model: string;
  // The reasoning effort of its turns, null for the model's own default.
  effort: string | null;
}

interface BatchPayload {
  generation: number;
  seq: number;
  items: BatchItem[];
}

export const threads = signal<CodexThread[]>([]);
export const activeThread = signal<string | null>(null);
export const status = signal<AppServerStatus | null>(null);
export const rules = signal<ApprovalRule[]>([]);

export function update(id: string, fn: (t: CodexThread) => CodexThread): void {
  threads.value = threads.value.map((t) => (t.id === id ? fn(t) : t));
}

listen<AppServerStatus>('codex-appserver:status', (s) => (status.value = s));
listen<BatchPayload>('codex-appserver:batch', (b) => {
  // A batch of a connection older than the status names is stale.
  if (status.value && b.generation < status.value.generation) return;
  for (const item of b.items) {
    const id = threadOf(item);
    if (id) update(id, (t) => ({ ...t, entries: applyItem(t.entries, item) }));
    const model = settingsModel(item);
    if (model) update(model.threadId, (t) => ({ ...t, model: model.model }));
    const effort = settingsEffort(item);
    if (effort) update(effort.threadId, (t) => ({ ...t, effort: effort.effort }));
    const turn = turnEvent(item);
    if (turn) update(turn.threadId, (t) => ({ ...t, turnId: turn.running ? turn.turnId : t.turnId === turn.turnId ? null : t.turnId }));
    // With the app-server gone no turn runs any more.
    if (item.type === 'exited') threads.value = threads.value.map((t) => ({ ...t, turnId: null }));
  }
  // A rule that answered has a new hit count and time.
  if (b.items.some((i) => i.type === 'request' && i.autoDecision)) void loadRules();
});

// The folder a thread works in: a resumed one not told, the project folder chosen now.
export function folderOf(thread: CodexThread): string {
  return thread.cwd || projectPath.value;
}

export function currentThread(): CodexThread | null {
  return threads.value.find((t) => t.id === activeThread.value) ?? null;
}

function threadIdOf(result: unknown): string | null {
  const id = (result as { thread?: { id?: unknown } } | null)?.thread?.id;
  return typeof id === 'string' ? id : null;
}

// The model a thread opened with, '' when the answer names none.
function modelOf(result: unknown): string {
  const model = (result as { model?: unknown } | null)?.model;
  return typeof model === 'string' ? model : '';
}

function opened(id: string, cwd: string, model: string): void {
  if (!threads.value.some((t) => t.id === id)) threads.value = [...threads.value, { id, cwd, entries: [], turnId: null, model, effort: null }];
  activeThread.value = id;
  // A hint to the core about which thread is in view; the thread works the same without it.
  void invoke('codex_thread_set_visibility', { threadId: id, visibility: 'foreground' }).catch(() => undefined);
}

export async function startThread(cwd: string): Promise<void> {
  try {
    const result = await invoke('codex_thread_start', { params: { cwd } });
    const id = threadIdOf(result);
    if (id) opened(id, cwd, modelOf(result));
  } catch (e) {
    report(e);
  }
}

export async function resumeThread(threadId: string): Promise<boolean> {
  try {
    const result = await invoke('codex_thread_resume', { threadId });
    opened(threadIdOf(result) ?? threadId, '', modelOf(result));
    return true;
  } catch (e) {
    report(e);
    return false;
  }
}

// Resumed from the threads Codex keeps, with its earlier turns ahead of anything new.
export async function resumeSaved(threadId: string): Promise<void> {
  if (!(await resumeThread(threadId))) return;
  try {
    const earlier = historyOf(await invoke('codex_thread_turns_list', { threadId }));
    update(threadId, (t) => ({ ...t, entries: [...earlier, ...t.entries] }));
  } catch (e) {
    report(e);
  }
}

// The threads the core's app-server still holds that the page does not know (it was reloaded):
// they come back with their folder, model and turns so far, a thread without turns yet among them
// (Codex lists that one nowhere else: it keeps a thread on disk from its first message on).
export async function restoreThreads(): Promise<void> {
  if (!status.value?.running) return;
  for (const { threadId } of status.value.threads) {
    if (threads.value.some((t) => t.id === threadId)) continue;
    try {
      const read = (await invoke('codex_thread_read', { threadId })) as { thread?: { cwd?: unknown; model?: unknown; reasoningEffort?: unknown; turns?: unknown } } | null;
      const th = read?.thread ?? {};
      // Opened here meanwhile.
      if (threads.value.some((t) => t.id === threadId)) continue;
      const cwd = typeof th.cwd === 'string' ? th.cwd : '';
      const model = typeof th.model === 'string' ? th.model : '';
      const effort = typeof th.reasoningEffort === 'string' ? th.reasoningEffort : null;
      threads.value = [...threads.value, { id: threadId, cwd, entries: historyOf({ data: th.turns }), turnId: null, model, effort }];
      activeThread.value ??= threadId;
    } catch (e) {
      report(e);
    }
  }
}

export async function forkThread(threadId: string): Promise<void> {
  try {
    const result = await invoke('codex_thread_fork', { threadId });
    const id = threadIdOf(result);
    if (id) opened(id, currentThread()?.cwd ?? '', modelOf(result));
  } catch (e) {
    report(e);
  }
}

export async function forgetThread(threadId: string): Promise<void> {
  try {
    await invoke('codex_thread_forget', { threadId });
  } catch (e) {
    report(e);
    return;
  }
  threads.value = threads.value.filter((t) => t.id !== threadId);
  if (activeThread.value === threadId) activeThread.value = threads.value[0]?.id ?? null;
}

export async function sendTurn(threadId: string, text: string, input: UserInput[] = textInput(text)): Promise<boolean> {
  update(threadId, (t) => ({ ...t, entries: [...t.entries, { kind: 'user', text }] }));
  try {
    await invoke('codex_thread_send', { threadId, params: { input } });
    return true;
  } catch (e) {
    report(e);
    return false;
  }
}

// The model of the thread's next turns; the app-server confirms it with `thread/settings/updated`.
export async function chooseModel(threadId: string, model: string): Promise<void> {
  try {
    await invoke('codex_thread_settings_update', { threadId, params: { model } });
  } catch (e) {
    report(e);
    return;
  }
  update(threadId, (t) => ({ ...t, model }));
}

// The reasoning effort of the thread's next turns, one of the levels its model supports.
export async function chooseEffort(threadId: string, effort: string): Promise<void> {
  try {
    await invoke('codex_thread_settings_update', { threadId, params: { effort } });
  } catch (e) {
    report(e);
    return;
  }
  update(threadId, (t) => ({ ...t, effort }));
}

export type Decision = 'allow' | 'allowForSession' | 'deny' | 'cancel';

export async function decide(threadId: string, id: string | number, decision: Decision): Promise<void> {
  try {
    const ack = await invoke('codex_approval_decide', { id, decision });
    update(threadId, (t) => ({ ...t, entries: markAnswered(t.entries, id, ack.status === 'sent' ? decision : ack.status) }));
  } catch (e) {
    report(e);
  }
}

// A request that is no approval (a question to the user, say) answered with a JSON result, or
// declined with a message.
export async function respond(threadId: string, id: string | number, answer: { result: unknown } | { errorMessage: string }): Promise<void> {
  try {
    await invoke('codex_respond_approval', { id, ...answer });
  } catch (e) {
    report(e);
    return;
  }
  update(threadId, (t) => ({ ...t, entries: markAnswered(t.entries, id, 'result' in answer ? 'answered' : 'declined') }));
}

// Always allow by a standing rule, then answer this request too.
export async function allowByRule(threadId: string, id: string | number, commandPrefix: string): Promise<void> {
  try {
    await invoke('codex_approval_rule_create', { id, decision: 'allow', commandPrefix: commandPrefix || null });
  } catch (e) {
    report(e);
    return;
  }
  await decide(threadId, id, 'allow');
  await loadRules();
}

// Reads overlap (a view opening while a switch reloads them) and may answer out of order: only
// the latest read is shown, so an older list never puts back a rule's state changed since.
let rulesRead = 0;
export async function loadRules(): Promise<void> {
  const read = ++rulesRead;
  try {
    const list = await invoke('codex_approval_rules_list', {});
    if (read === rulesRead) rules.value = list;
  } catch (e) {
    report(e);
  }
}

export async function setRuleEnabled(id: number, enabled: boolean): Promise<void> {
  await invoke('codex_approval_rule_set_enabled', { id, enabled }).catch(report);
  await loadRules();
}

export async function deleteRule(id: number): Promise<void> {
  await invoke('codex_approval_rule_delete', { id }).catch(report);
  await loadRules();
}

export async function loadStatus(): Promise<void> {
  try {
    status.value = await invoke('codex_appserver_status', {});
  } catch (e) {
    report(e);
  }
}

export async function restart(): Promise<void> {
  try {
    status.value = await invoke('codex_appserver_restart', {});
  } catch (e) {
    report(e);
  }
}
