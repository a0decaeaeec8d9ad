// The queue orchestrating agents fill for a session, as the terminals view shows it: how many
// messages wait, and whether the queue is paused. A paused queue keeps its messages until it is
// resumed: by the Resume button, or, after a stop every message would only meet again (a lost
// login, a spent balance), by the person sending something in that tab themselves; closing the
// tab ends it too, and what waited is reported undelivered.
import { signal } from '@preact/signals';

import type { PauseWhy } from './agent-runtime';

export const queuedCount = signal<Record<string, number>>({});
export const pausedQueues = signal<Record<string, PauseWhy>>({});

export function countQueued(sessionId: string, change: 1 | -1): void {
  const { [sessionId]: before = 0, ...rest } = queuedCount.value;
  const now = before + change;
  queuedCount.value = now > 0 ? { ...rest, [sessionId]: now } : rest;
}

export function queuePaused(sessionId: string): boolean {
  return Object.hasOwn(pausedQueues.value, sessionId);
}

export function pauseQueue(sessionId: string, why: PauseWhy): void {
  pausedQueues.value = { ...pausedQueues.value, [sessionId]: why };
}

export function resumeQueue(sessionId: string): void {
  const { [sessionId]: _, ...rest } = pausedQueues.value;
  pausedQueues.value = rest;
}

// A person sent something in the tab: a pause the screen caused ends (they logged in again or
// topped up), one they chose stays.
export function sentByPerson(sessionId: string): void {
  const why = pausedQueues.value[sessionId];
  if (why && why !== 'user') resumeQueue(sessionId);
}
