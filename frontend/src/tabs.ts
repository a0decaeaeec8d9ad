// The tab strip's state, without the DOM: which terminals are open, which one is active, and
// how each ended.
import type { PtySpawn } from './commands';

export interface Tab {
  key: string;              // stable for the life of the tab; pids change on restart
  title: string;
  pid: number;
  sessionId: string;        // given at spawn; pty_list_active and host events name the terminal by it
  spawn: PtySpawn | null;   // what started it, for a restart; none for a terminal restored after a reload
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
    if (this.get(tab.key)) throw new Error(`标签 ${tab.key} 已存在`);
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
  return `已退出（${signed}）`;
}
