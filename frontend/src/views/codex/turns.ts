// What the user does to a thread besides sending a message: stop or steer the running turn, roll
// the last turns back, compact the conversation, ask for a review of the working tree. Each leaves
// its mark in the stream once the app-server took it.
import { report } from '../../app/toasts';
import { invoke } from '../../ipc/invoke';
import { dropTurns, type CodexEntry, type ReviewTarget, type UserInput } from './model';
import { update } from './store';

function mark(threadId: string, entry: CodexEntry): void {
  update(threadId, (t) => ({ ...t, entries: [...t.entries, entry] }));
}

export async function interrupt(threadId: string, turnId: string): Promise<void> {
  await invoke('codex_thread_interrupt', { threadId, turnId }).catch(report);
}

// More words for the turn that runs now; false when the app-server refused them (the turn may
// have ended meanwhile), so the composer keeps the text.
export async function steer(threadId: string, turnId: string, text: string, input: UserInput[]): Promise<boolean> {
  try {
    await invoke('codex_thread_steer', { threadId, expectedTurnId: turnId, params: { input } });
  } catch (e) {
    report(e);
    return false;
  }
  mark(threadId, { kind: 'user', text, steer: true });
  return true;
}

// The app-server says how many went: a thread with fewer turns than asked loses them all.
export async function rollback(threadId: string, numTurns: number): Promise<void> {
  let gone: number;
  try {
    gone = await invoke('codex_thread_rollback', { threadId, numTurns });
  } catch (e) {
    report(e);
    return;
  }
  update(threadId, (t) => ({ ...t, entries: [...dropTurns(t.entries, gone), { kind: 'mark', what: 'rolledBack', n: gone }] }));
}

export async function compact(threadId: string): Promise<void> {
  try {
    await invoke('codex_thread_compact_start', { threadId });
  } catch (e) {
    report(e);
    return;
  }
  mark(threadId, { kind: 'mark', what: 'compact', n: 0 });
}

// A review of the thread's folder (what is not committed yet, the changes against a base branch,
// one commit, or by the user's own instructions), its findings told in this thread.
export async function review(threadId: string, target: ReviewTarget = { type: 'uncommittedChanges' }): Promise<void> {
  try {
    await invoke('codex_review_start', { threadId, params: { target, delivery: 'inline' } });
  } catch (e) {
    report(e);
    return;
  }
  mark(threadId, { kind: 'mark', what: 'review', n: 0, target });
}
