// Visible messages: every refusal of the core and every page error ends here, never only in a log.
import { signal } from '@preact/signals';

import { CommandRejected } from '../ipc/bridge';
import { coreText } from '../ipc/core-texts';

export type ToastKind = 'error' | 'info';
export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

const MAX_SHOWN = 6;
const INFO_MS = 6000;
let nextId = 1;
export const toasts = signal<Toast[]>([]);

export function dismiss(id: number): void {
  toasts.value = toasts.value.filter((t) => t.id !== id);
}

export function toast(text: string, kind: ToastKind = 'info'): void {
  const item = { id: nextId++, kind, text };
  toasts.value = [...toasts.value, item].slice(-MAX_SHOWN);
  if (kind === 'info') setTimeout(() => dismiss(item.id), INFO_MS);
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
