// The messages waiting on the app-server for a thread's running turn to end, in their order: the
// user adds, edits, moves, removes them or sends one now. The app-server owns the queue; the page
// reads it again after each change of its own and whenever the app-server says it changed. A
// message that left the queue as its turn started joins the conversation as the user's words.
import { signal } from '@preact/signals';

import { report } from '../../app/toasts';
import { invoke, listen } from '../../ipc/invoke';
import { textInput, threadOf, type BatchItem, type CodexEntry, type UserInput } from './model';
import { moved, queueOf, type Queued } from './queued';
import { update } from './store';

// Queues by thread.
export const queues = signal<Record<string, Queued[]>>({});

// Entries the user removed or sent now, and those seen leaving: each leaves once. Any other entry
// that left the queue, the app-server started as a turn.
const handled = new Set<string>();
// The latest read of each thread's queue: an older answer arriving later is dropped.
const reads: Record<string, number> = {};

export async function loadQueue(threadId: string): Promise<void> {
  const read = (reads[threadId] = (reads[threadId] ?? 0) + 1);
  let now: Queued[];
  try {
    now = queueOf(await invoke('codex_thread_queue_list', { threadId }));
  } catch (e) {
    report(e);
    return;
  }
  if (read !== reads[threadId]) return;
  const before = queues.value[threadId] ?? [];
  queues.value = { ...queues.value, [threadId]: now };
  const sent = before.filter((q) => !handled.has(q.id) && !now.some((n) => n.id === q.id));
  for (const q of sent) handled.add(q.id);
  if (sent.length) update(threadId, (t) => ({ ...t, entries: [...t.entries, ...sent.map((q) => ({ kind: 'user' as const, text: q.text }))] }));
}

// Each call reads the queue again afterwards, whether the app-server took the change or not.
async function change(threadId: string, run: () => Promise<unknown>): Promise<boolean> {
  let ok = true;
  try {
    await run();
  } catch (e) {
    report(e);
    ok = false;
  }
  await loadQueue(threadId);
  return ok;
}

let added = 0;

export function enqueue(threadId: string, input: UserInput[]): Promise<boolean> {
  // The app-server keeps the id with the message, to tell it apart once it is sent.
  const clientUserMessageId = `tarnlex-queued-${Date.now().toString(36)}-${++added}`;
  return change(threadId, () => invoke('codex_thread_queue_add', { threadId, params: { input, clientUserMessageId } }));
}

export function editQueued(threadId: string, queuedSubmissionId: string, text: string): Promise<boolean> {
  return change(threadId, () => invoke('codex_thread_queue_update', { threadId, queuedSubmissionId, params: { input: textInput(text) } }));
}

export function removeQueued(threadId: string, queuedSubmissionId: string): Promise<boolean> {
  handled.add(queuedSubmissionId);
  return change(threadId, () => invoke('codex_thread_queue_delete', { threadId, queuedSubmissionId }));
}

export function moveQueued(threadId: string, queuedSubmissionId: string, by: number): Promise<boolean> {
  const order = moved(queues.value[threadId] ?? [], queuedSubmissionId, by);
  return change(threadId, () => invoke('codex_thread_queue_reorder', { threadId, queuedSubmissionIds: order }));
}

// The entry's words join the conversation before its turn answers; they leave again if the
// app-server refused to start it.
export async function startQueued(threadId: string, q: Queued): Promise<void> {
  handled.add(q.id);
  const said: CodexEntry = { kind: 'user', text: q.text };
  update(threadId, (t) => ({ ...t, entries: [...t.entries, said] }));
  if (await change(threadId, () => invoke('codex_thread_queue_start', { threadId, queuedSubmissionId: q.id }))) return;
  handled.delete(q.id);
  update(threadId, (t) => ({ ...t, entries: t.entries.filter((e) => e !== said) }));
}

// The app-server tells when a thread's queue changed, by the user or by itself.
listen<{ items: BatchItem[] }>('codex-appserver:batch', (b) => {
  for (const item of b.items) {
    if (item.type !== 'notification' || item.method !== 'thread/queue/changed') continue;
    const threadId = threadOf(item);
    if (threadId && threadId in queues.value) void loadQueue(threadId);
  }
});
