// A Codex thread's turn stream built from `codex-appserver:batch` items: agent text and command
// output grow in place per item and are completed by the item's end, approvals wait as cards (one
// a standing rule answered is only a note naming the rule), as do other requests Codex makes of the
// user (answered with a JSON result), other notifications become short notes.
// The user's own words (a steer among them) and marks of what the user did to the thread (rolled
// back, compacted, asked for a review) are added by the store.
export type CodexEntry =
  | { kind: 'user'; text: string; steer?: boolean }
  | { kind: 'mark'; what: 'rolledBack' | 'compact'; n: number }
  | { kind: 'mark'; what: 'review'; n: number; target: ReviewTarget }
  | { kind: 'agent'; itemId: string; text: string }
  | { kind: 'output'; itemId: string; text: string; dropped: number }
  | { kind: 'approval'; id: string | number; method: string; command: string; cwd: string; approvalKind: string | null; answered: string | null }
  | { kind: 'request'; id: string | number; method: string; params: string; answered: string | null }
  | { kind: 'ruled'; command: string; prefix: string; decision: string }
  | { kind: 'notice'; text: string };

// What a message sends: its text, and the skills the user attached to it.
type Obj = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export type UserInput = { type: 'text'; text: string; text_elements: [] } | { type: 'skill'; name: string; path: string };

export function textInput(text: string): UserInput[] {
  return [{ type: 'text', text, text_elements: [] }];
}

export interface DeltaChunk {
  threadId: string;
  itemId: string;
  turnId: string | null;
  kind: string;
  index: number | null;
  text: string;
  droppedChars: number;
  droppedLines: number;
}

export type BatchItem =
  | { type: 'delta'; chunk: DeltaChunk }
  | { type: 'notification'; method: string; params: Record<string, unknown> | null }
  | { type: 'request'; id: string | number; method: string; params: Record<string, unknown> | null; approvalKind: string | null; autoDecision: { commandPrefix: string; decision: string } | null }
  | { type: 'reverseTimedOut'; id: string | number; method: string }
  | { type: 'stderr'; line: string }
  | { type: 'unrecognized'; raw: string }
  | { type: 'exited'; code: number | null };

// The thread an item belongs to, or null for items of the whole connection.
export function threadOf(item: BatchItem): string | null {
  if (item.type === 'delta') return item.chunk.threadId;
  if (item.type === 'notification' || item.type === 'request') {
    const p = item.params ?? {};
    const id = (p.threadId ?? p.conversationId) as unknown;
    return typeof id === 'string' && id ? id : null;
  }
  return null;
}

function commandText(params: Record<string, unknown> | null): string {
  const c = params?.command;
  if (Array.isArray(c)) return c.filter((w) => typeof w === 'string').join(' ');
  return typeof c === 'string' ? c : '';
}

// The entries after one item of this thread (a new array when anything changed).
export function applyItem(entries: CodexEntry[], item: BatchItem): CodexEntry[] {
  if (item.type === 'delta') {
    const c = item.chunk;
    const isOutput = c.kind === 'commandOutput' || c.kind === 'fileChangeOutput';
    if (!isOutput && c.kind !== 'agentMessage') return entries;
    const kind = isOutput ? 'output' : 'agent';
    const at = entries.findIndex((e) => e.kind === kind && e.itemId === c.itemId);
    if (at < 0) {
      const entry: CodexEntry = isOutput
        ? { kind: 'output', itemId: c.itemId, text: c.text, dropped: c.droppedChars }
        : { kind: 'agent', itemId: c.itemId, text: c.text };
      return [...entries, entry];
    }
    const next = entries.slice();
    const old = next[at] as Extract<CodexEntry, { kind: 'agent' | 'output' }>;
    next[at] = old.kind === 'output' ? { ...old, text: old.text + c.text, dropped: old.dropped + c.droppedChars } : { ...old, text: old.text + c.text };
    return next;
  }
  if (item.type === 'request') {
    const command = commandText(item.params);
    const rule = item.autoDecision;
    if (rule) return [...entries, { kind: 'ruled', command, prefix: rule.commandPrefix, decision: rule.decision }];
    if (item.approvalKind === null)
      return [...entries, { kind: 'request', id: item.id, method: item.method, params: JSON.stringify(item.params, null, 2), answered: null }];
    const cwd = typeof item.params?.cwd === 'string' ? (item.params.cwd as string) : '';
    return [...entries, { kind: 'approval', id: item.id, method: item.method, command, cwd, approvalKind: item.approvalKind, answered: null }];
  }
  if (item.type === 'notification' && item.method === 'item/completed') return completedItem(entries, item.params?.item);
  if (item.type === 'notification' && item.method === 'turn/completed') return [...entries, { kind: 'notice', text: 'turn/completed' }];
  return entries;
}

// A finished item carries its whole text: an answer that was not streamed, or a command whose
// output came all at once, shows only here. The final answer replaces its streamed pieces (some
// may have been dropped); streamed output stays as it was, its drop count with it.
function completedItem(entries: CodexEntry[], raw: unknown): CodexEntry[] {
  const it = (raw ?? {}) as { type?: unknown; id?: unknown; text?: unknown; aggregatedOutput?: unknown; review?: unknown };
  if (typeof it.id !== 'string') return entries;
  const itemId = it.id;
  // A review's findings come whole as it leaves review mode.
  if (it.type === 'exitedReviewMode' && typeof it.review === 'string' && it.review)
    return [...entries, { kind: 'agent', itemId, text: it.review }];
  if (it.type === 'agentMessage' && typeof it.text === 'string') {
    const at = entries.findIndex((e) => e.kind === 'agent' && e.itemId === itemId);
    if (at < 0) return it.text ? [...entries, { kind: 'agent', itemId, text: it.text }] : entries;
    const next = entries.slice();
    next[at] = { kind: 'agent', itemId, text: it.text };
    return next;
  }
  if (it.type === 'commandExecution' && typeof it.aggregatedOutput === 'string' && it.aggregatedOutput) {
    if (entries.some((e) => e.kind === 'output' && e.itemId === itemId)) return entries;
    return [...entries, { kind: 'output', itemId, text: it.aggregatedOutput, dropped: 0 }];
  }
  return entries;
}

export function markAnswered(entries: CodexEntry[], id: string | number, how: string): CodexEntry[] {
  return entries.map((e) => ((e.kind === 'approval' || e.kind === 'request') && e.id === id ? { ...e, answered: how } : e));
}

// The turn a notification starts or ends: Stop and Steer act on the running one.
export function turnEvent(item: BatchItem): { threadId: string; turnId: string; running: boolean } | null {
  if (item.type !== 'notification' || (item.method !== 'turn/started' && item.method !== 'turn/completed')) return null;
  const threadId = threadOf(item);
  const turnId = (item.params?.turn as { id?: unknown } | null | undefined)?.id;
  if (!threadId || typeof turnId !== 'string' || !turnId) return null;
  return { threadId, turnId, running: item.method === 'turn/started' };
}

// The entries without their last `n` turns: each turn begins with a message the user sent (a steer
// belongs to the turn it joined). With fewer turns shown, every shown turn goes.
export function dropTurns(entries: CodexEntry[], n: number): CodexEntry[] {
  const starts = entries.flatMap((e, i) => (e.kind === 'user' && !e.steer ? [i] : []));
  if (!starts.length || n < 1) return entries;
  return entries.slice(0, starts[Math.max(0, starts.length - n)]);
}

// The model a thread's settings now name, from `thread/settings/updated`.
// What a review looks at, as the app-server's `review/start` takes it.
export type ReviewTarget =
  | { type: 'uncommittedChanges' }
  | { type: 'baseBranch'; branch: string }
  | { type: 'commit'; sha: string; title: string | null }
  | { type: 'custom'; instructions: string };

// The reasoning effort a settings notice names: a level, null for the model's default, undefined when it says nothing.
export function settingsEffort(item: BatchItem): { threadId: string; effort: string | null } | null {
  if (item.type !== 'notification' || item.method !== 'thread/settings/updated') return null;
  const threadId = threadOf(item);
  const settings = item.params?.threadSettings as { effort?: unknown } | null | undefined;
  if (!threadId || !settings || !('effort' in settings)) return null;
  return typeof settings.effort === 'string' || settings.effort === null ? { threadId, effort: settings.effort } : null;
}

export function settingsModel(item: BatchItem): { threadId: string; model: string } | null {
  if (item.type !== 'notification' || item.method !== 'thread/settings/updated') return null;
  const threadId = threadOf(item);
  const model = (item.params?.threadSettings as { model?: unknown } | null | undefined)?.model;
  return threadId && typeof model === 'string' && model ? { threadId, model } : null;
}

// The `data` list of a paged answer of the app-server.
export function dataOf(result: unknown): unknown[] {
  const data = (result as { data?: unknown } | null)?.data;
  return Array.isArray(data) ? data : [];
}

// A thread's earlier turns as the conversation shows them: the user's words, Codex's answers and
// the output of the commands it ran.
export function historyOf(turns: unknown): CodexEntry[] {
  return dataOf(turns).flatMap((turn) => {
    const items = ((turn ?? {}) as Obj).items;
    return (Array.isArray(items) ? items : []).flatMap((raw): CodexEntry[] => {
      const it = (raw ?? {}) as Obj;
      const id = typeof it.id === 'string' ? it.id : '';
      if (it.type === 'userMessage' && Array.isArray(it.content)) {
        const text = it.content.map((c) => ((c as Obj)?.type === 'text' ? str((c as Obj).text) : '')).filter(Boolean).join(' ');
        return text ? [{ kind: 'user', text }] : [];
      }
      if (it.type === 'agentMessage' && str(it.text)) return [{ kind: 'agent', itemId: id, text: str(it.text) }];
      if (it.type === 'commandExecution' && str(it.aggregatedOutput)) return [{ kind: 'output', itemId: id, text: str(it.aggregatedOutput), dropped: 0 }];
      return [];
    });
  });
}
