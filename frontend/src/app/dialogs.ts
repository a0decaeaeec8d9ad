// Modal dialogs as promises: a view awaits confirm() or prompt(), the one DialogHost shows them.
import { signal, type Signal } from '@preact/signals';
import type { ComponentChildren } from 'preact';

import { errorText } from './toasts';

export interface DialogRequest {
  id: number;
  title: string;
  body?: ComponentChildren;
  // A text field when set; its value comes back on OK.
  input?: { label: string; value: string; multiline?: boolean; required?: boolean };
  okLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
  // Closes the dialog as a Cancel would when its question ends elsewhere.
  withdrawn?: AbortSignal;
  resolve(value: string | null): void;
}

let nextId = 1;
export const dialogs: Signal<DialogRequest[]> = signal([]);

function open(req: Omit<DialogRequest, 'id' | 'resolve'>): Promise<string | null> {
  return new Promise((resolve) => {
    const id = nextId++;
    const close = (v: string | null) => {
      dialogs.value = dialogs.value.filter((d) => d.id !== id);
      resolve(v);
    };
    if (req.withdrawn?.aborted) return resolve(null);
    req.withdrawn?.addEventListener('abort', () => close(null), { once: true });
    dialogs.value = [...dialogs.value, { ...req, id, resolve: close }];
  });
}

export async function confirm(
  title: string,
  body?: ComponentChildren,
  opts: { okLabel?: string; cancelLabel?: string; danger?: boolean; withdrawn?: AbortSignal } = {},
): Promise<boolean> {
  return (await open({ title, body, ...opts })) !== null;
}

export function prompt(title: string, label: string, value = '', opts: { multiline?: boolean; required?: boolean; okLabel?: string } = {}): Promise<string | null> {
  return open({ title, input: { label, value, multiline: opts.multiline, required: opts.required ?? true }, okLabel: opts.okLabel });
}

// Runs an action's gentle form; when its refusal is one the forced form overrides, shows the
// refusal and runs the forced form only if the person agrees. False when they did not.
export async function forceIfAsked(
  run: (force: boolean) => Promise<unknown>,
  overridable: (refusal: string) => boolean,
  question: string,
  okLabel: string,
): Promise<boolean> {
  try {
    await run(false);
    return true;
  } catch (e) {
    const refusal = errorText(e);
    if (!overridable(refusal)) throw e;
    if (!(await confirm(question, refusal, { okLabel, danger: true }))) return false;
    await run(true);
    return true;
  }
}
