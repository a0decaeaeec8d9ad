// Script errors the page did not handle. Every window's page imports this first: their texts are
// kept from the page's start on, so that whoever drives the window (the window tests) can ask for
// them, and each is shown the way its window shows messages (showPageErrors); those from before
// that are shown then.
import { CommandRejected } from '../ipc/bridge';

declare global {
  interface Window {
    tarnlexPageErrors?: string[];
  }
}

// A script error's message, or what a promise no one waited on was rejected with.
export type PageError = { kind: 'error'; message: string } | { kind: 'rejection'; reason: unknown };

const seen: string[] = (window.tarnlexPageErrors = []);
let show: ((e: PageError) => void) | null = null;
const waiting: PageError[] = [];

function tell(e: PageError): void {
  if (show) show(e);
  else waiting.push(e);
}

export function showPageErrors(fn: (e: PageError) => void): void {
  show = fn;
  for (const e of waiting.splice(0)) fn(e);
}

// WebKit reports a ResizeObserver with more to say within one frame as an error; it is only a notice.
const NOTICE = /^ResizeObserver loop/;

window.addEventListener('error', (e) => {
  if (NOTICE.test(e.message)) return;
  seen.push(`${e.message} (${e.filename}:${e.lineno}:${e.colno})`);
  tell({ kind: 'error', message: e.message });
});

window.addEventListener('unhandledrejection', (e) => {
  // A refusal of the core that no view caught is shown like any other; it is no script fault.
  if (!(e.reason instanceof CommandRejected)) seen.push(`unhandled rejection: ${e.reason instanceof Error ? (e.reason.stack ?? e.reason.message) : String(e.reason)}`);
  tell({ kind: 'rejection', reason: e.reason });
});
