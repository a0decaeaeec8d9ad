// Script errors the page did not handle: each is shown as a message, and their texts are kept
// from the page's start on, so that whoever drives the window (the window tests) can ask for them.
import { t } from '../i18n';
import { CommandRejected } from '../ipc/bridge';
import { report, toast } from './toasts';

declare global {
  interface Window {
    tarnlexPageErrors?: string[];
  }
}

const seen: string[] = (window.tarnlexPageErrors = []);

// WebKit reports a ResizeObserver with more to say within one frame as an error; it is only a notice.
const NOTICE = /^ResizeObserver loop/;

window.addEventListener('error', (e) => {
  if (NOTICE.test(e.message)) return;
  seen.push(`${e.message} (${e.filename}:${e.lineno}:${e.colno})`);
  toast(t('shell.pageError', { error: e.message }), 'error');
});

window.addEventListener('unhandledrejection', (e) => {
  // A refusal of the core that no view caught is shown like any other; it is no script fault.
  if (!(e.reason instanceof CommandRejected)) seen.push(`unhandled rejection: ${e.reason instanceof Error ? (e.reason.stack ?? e.reason.message) : String(e.reason)}`);
  report(e.reason);
});
