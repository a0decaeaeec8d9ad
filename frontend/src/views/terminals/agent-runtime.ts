// What the core learns of the agent sessions the terminals run (the picture it reports to
// orchestrating agents), and the bytes a control request writes into a session's terminal.
// Only what the page knows is said: an open tab, output flowing now, seconds of silence, its own
// queue, and what the CLI shows at the bottom of its screen once it is quiet.
import type { Tab } from './tabs';

// A terminal that drew output this recently is taken to be replying.
export const RESPONDING_MS = 2000;

export interface Activity {
  // When the terminal last drew output or took input, in ms since the epoch.
  lastActive: number;
  // When it last drew output.
  lastOutput: number;
}

export interface SessionReport {
  sessionId: string;
  alive: boolean;
  responding: boolean;
  idleSec: number;
  queued: number;
  paused: boolean;
  everCompleted: boolean;
  stopReason?: string;
  stopDetail?: string;
  contextPercent?: number;
}

// What the page holds of a session beside its activity.
export interface SessionFacts {
  queued: number;
  paused: boolean;
  everCompleted: boolean;
  // The terminal's visible rows, top to bottom.
  screen: string[];
}

// The questions the agent CLIs put to the person, in their own words: the permission and
// folder-trust questions of Claude Code, Codex and Gemini CLI and the options drawn under them
// (the bottom rows may show only those), and a plain (y/n).
const QUESTION_SIGNS = [
  'do you want to (proceed|make this edit|create|allow|run)',
  "❯\\s*1\\.\\s*yes|yes, i trust this|yes, and don't ask again",
  'would you like to (run|make|grant|send|allow|apply)|trust this folder\\?|trust and continue|yes, proceed',
  'allow execution of|apply this change\\?|allow once|do you trust the files|trust folder \\(',
  '\\(y\\/n\\)|press enter to continue',
];
// Why a quiet CLI stopped, read from the bottom rows of its screen; tested in this order, so a
// retry countdown under an error line reads as retrying. The line that shows it is the detail.
const STOP_SIGNS: [string, RegExp][] = [
  ['awaiting-input', new RegExp(QUESTION_SIGNS.join('|'), 'i')],
  ['auth-expired', /please run \/login|oauth token (has )?expired|invalid api key|not logged in/i],
  ['rate-limited', /usage limit reached|rate limit|too many requests|quota exceeded|limit reached/i],
  ['context-full', /context low|context window is full|prompt is too long/i],
  ['retrying', /retrying in \d+|retrying…|retrying\.\.\./i],
  ['failed', /api error|connection error|request failed|network error/i],
];
// Rows read from the bottom for the stop reason: the prompt box and its hints sit there.
const STOP_ROWS = 12;

export function screenStop(screen: readonly string[]): { reason: string; detail: string } | null {
  const rows = screen.map((r) => r.trim()).filter(Boolean).slice(-STOP_ROWS);
  for (const [reason, sign] of STOP_SIGNS) {
    for (let i = rows.length - 1; i >= 0; i--) if (sign.test(rows[i])) return { reason, detail: rows[i] };
  }
  return null;
}

// The tool's own word that the account's quota is spent, on the last rows of a quiet screen: the
// line that says so, or null. Stricter than the stop reason's "rate-limited", which a reply that
// merely talks about rate limits also shows: this one moves the session to another profile.
const QUOTA_SPENT = /usage limit reached|you've (hit|reached) your (usage )?limit|limit reached.*\b(reset|resets)\b|rate_limit_error|insufficient_quota|quota exceeded/i;
const QUOTA_ROWS = 6;

export function quotaSpent(screen: readonly string[]): string | null {
  const rows = screen.map((r) => r.trim()).filter(Boolean).slice(-QUOTA_ROWS);
  for (let i = rows.length - 1; i >= 0; i--) if (QUOTA_SPENT.test(rows[i])) return rows[i];
  return null;
}

// Why queued messages must wait for a person, read like the stop reason: a lost login or a spent
// balance answers every message with the same error at once, so sending on only burns turns.
export type PauseWhy = 'auth-expired' | 'balance' | 'user';
const BALANCE_SIGN = /credit balance is too low|insufficient (balance|credit|funds)|余额不足|api error:?\s*403/i;

export function screenPause(screen: readonly string[]): PauseWhy | null {
  const stop = screenStop(screen);
  if (stop?.reason === 'auth-expired') return 'auth-expired';
  const rows = screen.map((r) => r.trim()).filter(Boolean).slice(-STOP_ROWS);
  return rows.some((r) => BALANCE_SIGN.test(r)) ? 'balance' : null;
}

// How full the context window is, as the CLI's own status line says it (bottom-most wins).
const CONTEXT_SIGNS: [RegExp, (n: number) => number][] = [
  [/context left until auto-compact:\s*(\d+(?:\.\d+)?)%/i, (n) => 100 - n],
  [/(\d+(?:\.\d+)?)%\s+context left/i, (n) => 100 - n],
  [/context[:\s]+(\d+(?:\.\d+)?)%\s+used/i, (n) => n],
];

export function screenContext(screen: readonly string[]): number | undefined {
  for (let i = screen.length - 1; i >= 0; i--)
    for (const [sign, used] of CONTEXT_SIGNS) {
      const m = sign.exec(screen[i]);
      if (m) return Math.min(100, Math.max(0, used(Number(m[1]))));
    }
  return undefined;
}

export interface RuntimeReport {
  sessions: SessionReport[];
  watchers: unknown[];
  watcherEvents: unknown[];
}

// The agent tabs (those a session id names) with their state at `now`.
export function runtimeReport(
  tabs: readonly Tab[],
  activity: ReadonlyMap<string, Activity>,
  now: number,
  facts: (sessionId: string) => SessionFacts = () => ({ queued: 0, paused: false, everCompleted: false, screen: [] }),
  watchers: readonly unknown[] = [],
  watcherEvents: readonly unknown[] = [],
): RuntimeReport {
  const sessions: SessionReport[] = [];
  for (const tab of tabs) {
    if (tab.origin?.kind !== 'agent') continue;
    const alive = tab.exitCode === null && tab.pid >= 0;
    const seen = activity.get(tab.sessionId);
    const known = facts(tab.sessionId);
    const report: SessionReport = {
      sessionId: tab.sessionId,
      alive,
      responding: alive && !!seen && now - seen.lastOutput < RESPONDING_MS,
      idleSec: seen ? Math.max(0, Math.floor((now - seen.lastActive) / 1000)) : 0,
      queued: known.queued,
      paused: known.paused,
      everCompleted: known.everCompleted,
    };
    if (alive && !report.responding) {
      const stop = screenStop(known.screen);
      if (stop) [report.stopReason, report.stopDetail] = [stop.reason, stop.detail];
      else if (known.everCompleted) report.stopReason = 'finished';
    }
    const context = screenContext(known.screen);
    if (context !== undefined) report.contextPercent = context;
    sessions.push(report);
  }
  return { sessions, watchers: [...watchers], watcherEvents: [...watcherEvents] };
}

const KEYS: Record<string, string> = {
  enter: '\r',
  esc: '\x1b',
  up: '\x1b[A',
  down: '\x1b[B',
  right: '\x1b[C',
  left: '\x1b[D',
  y: 'y',
  n: 'n',
  tab: '\t',
  space: ' ',
};

// The input a control action types; null for a restart (not typed) or an unknown key.
export function controlInput(action: string, key: string | null): string | null {
  switch (action) {
    case 'key':
      return key !== null && Object.hasOwn(KEYS, key) ? KEYS[key] : null;
    case 'continue':
      return '继续\r';
    case 'interrupt':
      return '\x1b';
    default:
      return null;
  }
}
