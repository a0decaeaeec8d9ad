// The tab strip's state, without the DOM: which terminals are open, which one is active, and
// how each ended.
import { t } from '../../i18n';
import type { RemoteSpawn, SpawnOptions } from './api';

// What started a terminal, kept across a reload so a restored tab can be restarted. Never the
// spawn's environment: it can hold a profile's key.
export type TabOrigin =
  | { kind: 'shell'; cwd: string | null }
  // `cliArgs`: flags given before the tool's own (an orchestrating agent's choice).
  // `loginProxy`: a tool's official login, with or without the login's proxy (not the tool's own switch).
  // `memories`: started with the folder's memories as an extra system prompt.
  | { kind: 'agent'; toolId: string; toolName: string; opts: SpawnOptions; cliArgs?: string[]; loginProxy?: boolean; memories?: boolean }
  // `agent`: the agent tool it runs on the host, when it runs one (a session of the host's workspace).
  | ({ kind: 'remote'; hostName: string; agent?: HostAgentRun } & RemoteSpawn)
  // A project task's run: the core starts, stops and restarts it by the task's id.
  | { kind: 'task'; taskId: number; cwd: string | null };

// An agent tool started on a host, and the tool's session it resumes there.
export interface HostAgentRun {
  toolId: string;
  resumeSessionId: string | null;
}

export interface Tab {
  key: string;              // stable for the life of the tab; pids change on restart
  title: string;
  pid: number;
  sessionId: string;        // given at spawn; pty_list_active and host events name the terminal by it
  origin: TabOrigin | null; // what started it, for a restart; none for a terminal of unknown origin
  exitCode: number | null;  // set once the process has ended
}

export class TabState {
  private tabs: Tab[] = [];
  private active: string | null = null;
  private listeners = new Set<() => void>();

  onChange(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed(): void {
    for (const fn of [...this.listeners]) fn();
  }

  all(): readonly Tab[] {
    return this.tabs;
  }

  activeTab(): Tab | null {
    return this.tabs.find((t) => t.key === this.active) ?? null;
  }

  get(key: string): Tab | null {
    return this.tabs.find((t) => t.key === key) ?? null;
  }

  byPid(pid: number): Tab | null {
    return this.tabs.find((t) => t.pid === pid && t.exitCode === null) ?? null;
  }

  bySession(sessionId: string): Tab | null {
    return this.tabs.find((t) => t.sessionId === sessionId) ?? null;
  }

  add(tab: Tab, activate = true): void {
    if (this.get(tab.key)) throw new Error(t('terminal.tabExists', { key: tab.key }));
    this.tabs.push(tab);
    if (activate || this.active === null) this.active = tab.key;
    this.changed();
  }

  activate(key: string): void {
    if (!this.get(key) || this.active === key) return;
    this.active = key;
    this.changed();
  }

  // Moves by `step` through the tabs, wrapping at both ends.
  cycle(step: 1 | -1): void {
    if (this.tabs.length < 2) return;
    const i = this.tabs.findIndex((t) => t.key === this.active);
    const next = (i + step + this.tabs.length) % this.tabs.length;
    this.active = this.tabs[next].key;
    this.changed();
  }

  // Removes the tab; the active one passes to its right neighbour, else its left.
  remove(key: string): Tab | null {
    const i = this.tabs.findIndex((t) => t.key === key);
    if (i < 0) return null;
    const [gone] = this.tabs.splice(i, 1);
    if (this.active === key) this.active = this.tabs[Math.min(i, this.tabs.length - 1)]?.key ?? null;
    this.changed();
    return gone;
  }

  markExited(key: string, code: number): void {
    const tab = this.get(key);
    if (!tab || tab.exitCode !== null) return;
    tab.exitCode = code;
    this.changed();
  }

  // Moves a tab to another place in the strip (drag and drop).
  move(key: string, to: number): void {
    const from = this.tabs.findIndex((t) => t.key === key);
    if (from < 0) return;
    const [tab] = this.tabs.splice(from, 1);
    this.tabs.splice(Math.max(0, Math.min(to, this.tabs.length)), 0, tab);
    this.changed();
  }

  // A restart gives the same tab a new terminal.
  restarted(key: string, pid: number): void {
    const tab = this.get(key);
    if (!tab) return;
    tab.pid = pid;
    tab.exitCode = null;
    this.changed();
  }
}

// How a tab shows the way its process ended: "0" for success, the signed code otherwise
// (the host reports -1 as 4294967295).
export function exitLabel(code: number): string {
  const signed = code > 0x7fffffff ? code - 0x100000000 : code;
  return t('terminal.exited', { code: signed });
}

// Titles as the strip shows them: a title several tabs share gets " (2)", " (3)" … from its
// second tab on, so every tab can be told apart.
export function distinctTitles(titles: readonly string[]): string[] {
  const seen = new Map<string, number>();
  return titles.map((title) => {
    const n = (seen.get(title) ?? 0) + 1;
    seen.set(title, n);
    return n === 1 ? title : `${title} (${n})`;
  });
}

// The order a reload restores: the saved order first, terminals it does not know after them.
export function restoreOrder<T>(items: T[], id: (item: T) => string, saved: readonly string[]): T[] {
  const rank = new Map(saved.map((s, i) => [s, i]));
  return [...items].sort((a, b) => (rank.get(id(a)) ?? saved.length) - (rank.get(id(b)) ?? saved.length));
}
