// When an agent session is worth telling the user about, from what the page already sees of it:
// a chat's phases (a reply ended, the child died, a reply runs long) and an agent terminal's
// input, output and exit (its work after an Enter runs long, then falls quiet waiting for the
// user, or it exits with a failure). It also says when a session starts and stops working (a chat
// replying, a terminal between an Enter and falling quiet). Pure, with the clock given, so it is
// tested without a window.
import type { Records } from '../../ipc/records';

export type NotificationPayload = Records['NotificationPayload'];

export interface SessionInfo {
  provider: string;
  title: string;
  projectPath: string;
}

export interface ChatView {
  phase: string;
  // The reply as the chat shows it, the error or the stderr tail of a death.
  lastAnswer: string;
  failure: string | null;
  // The child ended on its own (not closed, not hibernated).
  unexpectedExit: boolean;
}

export interface WatchTimes {
  // A reply or a terminal's work running this long is reported once.
  longRunningMs: number;
  // A terminal whose output has been still this long after work waits for the user.
  quietMs: number;
}

// Previews are cut as the core cuts its own (characters, then "…").
export const PREVIEW_CHARS = 500;

export function truncateChars(text: string, n: number): string {
  const chars = [...text];
  return chars.length <= n ? text : chars.slice(0, n).join('') + '…';
}

export function formatElapsed(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const pad = (n: number) => String(n).padStart(2, '0');
  if (h) return `${h}h ${pad(m)}m ${pad(s % 60)}s`;
  if (m) return `${m}m ${pad(s % 60)}s`;
  return `${s}s`;
}

interface ChatState {
  phase: string;
  replyStart: number | null;
  longSent: boolean;
}

interface TerminalState {
  // Work began (an Enter, or the start) and has not yet fallen quiet.
  workStart: number | null;
  lastOutput: number;
  longSent: boolean;
}

export class SessionWatch {
  private chats = new Map<string, ChatState>();
  private terms = new Map<string, TerminalState>();
  private termInfo = new Map<string, SessionInfo>();
  private chatInfo = new Map<string, SessionInfo>();

  constructor(
    private send: (p: NotificationPayload) => void,
    private now: () => number,
    private times: () => WatchTimes,
    // Called when a session starts (true) or stops (false) working; the key says chat or terminal.
    private working: (key: string, on: boolean) => void = () => {},
  ) {}

  private emit(event: string, info: SessionInfo, elapsed: string, preview: string): void {
    this.send({
      event,
      provider: info.provider,
      session_title: info.title,
      project_path: info.projectPath,
      elapsed,
      message_preview: truncateChars(preview.trim(), PREVIEW_CHARS),
    });
  }

  chat(key: string, info: SessionInfo, view: ChatView): void {
    this.chatInfo.set(key, info);
    const old = this.chats.get(key);
    const state: ChatState = old ?? { phase: view.phase, replyStart: null, longSent: false };
    this.chats.set(key, state);
    if (old && old.phase === view.phase) return;
    const was = old?.phase ?? null;
    state.phase = view.phase;
    if ((view.phase === 'responding') !== (was === 'responding')) this.working(`chat:${key}`, view.phase === 'responding');
    if (view.phase === 'responding') {
      state.replyStart = this.now();
      state.longSent = false;
      return;
    }
    const start = state.replyStart;
    state.replyStart = null;
    if (view.phase === 'ready' && was === 'responding' && start !== null) {
      this.emit('answer_done', info, formatElapsed(this.now() - start), view.lastAnswer);
    } else if (view.phase === 'failed' || (view.phase === 'exited' && view.unexpectedExit)) {
      this.emit('session_error', info, start === null ? '-' : formatElapsed(this.now() - start), view.failure ?? '');
    }
  }

  chatClosed(key: string): void {
    if (this.chats.get(key)?.phase === 'responding') this.working(`chat:${key}`, false);
    this.chats.delete(key);
    this.chatInfo.delete(key);
  }

  // An agent terminal opened; `working`: it starts on a task (a prompt given) rather than waiting.
  terminalStarted(key: string, info: SessionInfo, working: boolean): void {
    const was = this.terms.get(key)?.workStart != null;
    if (was !== working) this.working(`terminal:${key}`, working);
    this.termInfo.set(key, info);
    this.terms.set(key, { workStart: working ? this.now() : null, lastOutput: this.now(), longSent: false });
  }

  terminalInput(key: string, data: string): void {
    const s = this.terms.get(key);
    if (!s || s.workStart !== null || !/[\r\n]/.test(data)) return;
    s.workStart = this.now();
    s.lastOutput = this.now();
    s.longSent = false;
    this.working(`terminal:${key}`, true);
  }

  terminalOutput(key: string): void {
    const s = this.terms.get(key);
    if (s) s.lastOutput = this.now();
  }

  terminalExited(key: string, code: number): void {
    const info = this.termInfo.get(key);
    const s = this.terms.get(key);
    this.terms.delete(key);
    this.termInfo.delete(key);
    if (s?.workStart != null) this.working(`terminal:${key}`, false);
    if (!info || code === 0) return;
    const signed = code > 0x7fffffff ? code - 0x100000000 : code;
    this.emit('session_error', info, s?.workStart != null ? formatElapsed(this.now() - s.workStart) : '-', `exit ${signed}`);
  }

  terminalClosed(key: string): void {
    if (this.terms.get(key)?.workStart != null) this.working(`terminal:${key}`, false);
    this.terms.delete(key);
    this.termInfo.delete(key);
  }

  // Called now and then: long work is reported once, quiet after work once.
  tick(): void {
    const { longRunningMs, quietMs } = this.times();
    const now = this.now();
    for (const [key, s] of this.chats) {
      const info = this.chatInfo.get(key);
      if (!info || s.replyStart === null || s.longSent || now - s.replyStart < longRunningMs) continue;
      s.longSent = true;
      this.emit('long_running', info, formatElapsed(now - s.replyStart), '');
    }
    for (const [key, s] of this.terms) {
      const info = this.termInfo.get(key);
      if (!info || s.workStart === null) continue;
      if (now - s.lastOutput >= quietMs) {
        const worked = s.lastOutput - s.workStart;
        s.workStart = null;
        this.working(`terminal:${key}`, false);
        this.emit('idle_waiting_input', info, formatElapsed(worked), '');
      } else if (!s.longSent && now - s.workStart >= longRunningMs) {
        s.longSent = true;
        this.emit('long_running', info, formatElapsed(now - s.workStart), '');
      }
    }
  }
}

// The shortest threshold (seconds) of the enabled channels that want long-running events; the
// channels' own default when none does.
export function longRunningMs(channels: readonly Records['NotificationConfig'][]): number {
  const wanted = channels.filter((c) => c.enabled && c.events.includes('long_running')).map((c) => c.long_running_threshold);
  return (wanted.length ? Math.min(...wanted) : 600) * 1000;
}
