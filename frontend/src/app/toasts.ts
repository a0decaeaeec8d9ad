// Visible messages: every refusal of the core and every page error ends here, never only in a log.
// Each goes by itself after a while (an error after longer, to be read), but not while the pointer
// rests on it; a message repeated while shown is counted on the one already there.
import { signal } from '@preact/signals';

import { CommandRejected } from '../ipc/bridge';
import { coreText } from '../ipc/core-texts';

export type ToastKind = 'error' | 'info';
export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
  // How many times it was said while shown.
  count: number;
}

const MAX_SHOWN = 4;
const SHOWN_MS: Record<ToastKind, number> = { info: 6000, error: 20000 };
let nextId = 1;
export const toasts = signal<Toast[]>([]);
const timers = new Map<number, ReturnType<typeof setTimeout>>();

function expire(item: Toast): void {
  clearTimeout(timers.get(item.id));
  timers.set(item.id, setTimeout(() => dismiss(item.id), SHOWN_MS[item.kind]));
}

export function dismiss(id: number): void {
  clearTimeout(timers.get(id));
  timers.delete(id);
  toasts.value = toasts.value.filter((t) => t.id !== id);
}

// The pointer rests on a message: it stays until the pointer leaves (then its time starts again).
export function hold(id: number): void {
  clearTimeout(timers.get(id));
}

export function release(id: number): void {
  const item = toasts.value.find((t) => t.id === id);
  if (item) expire(item);
}

export function toast(text: string, kind: ToastKind = 'info'): void {
  const same = toasts.value.find((t) => t.text === text && t.kind === kind);
  const item = same ? { ...same, count: same.count + 1 } : { id: nextId++, kind, text, count: 1 };
  const shown = [...toasts.value.filter((t) => t.id !== item.id), item];
  for (const gone of shown.slice(0, -MAX_SHOWN)) dismiss(gone.id);
  toasts.value = shown.slice(-MAX_SHOWN);
  expire(item);
}

// The text a user reads for any failure: the core's own text for a refusal, the message of an
// error, else the value itself.
// A failure as the user reads it: a text of the core in the page's language (ipc/core-texts.ts).
export function errorText(e: unknown): string {
  if (e instanceof CommandRejected || e instanceof Error) return coreText(e.message);
  return coreText(String(e));
}

// The one way a view reports a failure; `context` names what failed when the text alone would not.
export function report(e: unknown, context?: string): void {
  const text = errorText(e);
  toast(context ? `${context}: ${text}` : text, 'error');
}
