// The terminals of the main area: spawning agents and shells, restoring live terminals after a
// reload (in their order, the active one active again), restart and close, and the PTY host's
// reconnection and gap events. The tab strip itself is drawn by TerminalsMain from `version`.
import { signal } from '@preact/signals';

import { report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { errorText } from '../../app/toasts';
import { isCoreText } from '../../ipc/core-texts';
import { localIo, pty, remoteIo, tools, type PtyIo, type PtySpawn, type RemoteSpawn, type SpawnOptions } from './api';
import { invoke } from '../../ipc/invoke';
import { TabState, type Tab, type TabOrigin } from './tabs';
import { TerminalView, type BackendKind } from './terminal';

const STATE_KEY = 'tarnlex.terminals';

// What a reload needs to put the strip back: by session id, its title and origin; the order;
// the active one.
interface SavedState {
  tabs: Record<string, { title: string; origin: TabOrigin | null }>;
  order: string[];
  active: string | null;
}

function loadSaved(): SavedState {
  try {
    const s = JSON.parse(localStorage.getItem(STATE_KEY) ?? '') as SavedState;
    if (s && typeof s.tabs === 'object' && Array.isArray(s.order)) return s;
  } catch {
    // Nothing saved yet, or written by an older page.
  }
  return { tabs: {}, order: [], active: null };
}

function newSessionId(): string {
  return typeof crypto.randomUUID === 'function'
    ? crypto.randomUUID()
    : `t-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

function basename(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

export type HostState = 'connected' | 'reconnecting' | 'lost';

export class Terminals {
  readonly tabs = new TabState();
  // Bumped on every change of the tabs, so components re-render.
  readonly version = signal(0);
  readonly backend = signal<BackendKind>('unknown');
  readonly hostState = signal<HostState>('connected');
  private views = new Map<string, TerminalView>();
  private nextKey = 1;
  private hostWaiters: (() => void)[] = [];
  private restoring = false;
  // The element the terminals live in, set once the main area is mounted.
  host: HTMLElement | null = null;

  constructor() {
    this.tabs.onChange(() => {
      this.version.value++;
      this.save();
      this.showActive();
    });
  }

  private save(): void {
    if (this.restoring) return;
    const state: SavedState = { tabs: {}, order: [], active: this.tabs.activeTab()?.sessionId ?? null };
    for (const tab of this.tabs.all()) {
      state.tabs[tab.sessionId] = { title: tab.title, origin: tab.origin };
      state.order.push(tab.sessionId);
    }
    localStorage.setItem(STATE_KEY, JSON.stringify(state));
  }

  // The back ends differ in what they refuse: only the in-process one refuses snapshots, whatever the id.
  async probeBackend(): Promise<void> {
    try {
      await pty.snapshot(0xffffffff, false);
      this.backend.value = 'pty-host';
    } catch (e) {
      const text = errorText(e);
      this.backend.value = isCoreText(text, 'snapshotRefused') ? 'in-process' : 'pty-host';
      if (isCoreText(text, 'hostDown')) this.hostState.value = 'reconnecting';
    }
  }

  hostReconnected(): void {
    this.hostState.value = 'connected';
    this.backend.value = 'pty-host';
    for (const wake of this.hostWaiters.splice(0)) wake();
    void this.dropVanished();
  }

  hostLost(): void {
    this.hostState.value = 'lost';
    toast(t('terminal.hostLost'), 'error');
  }

  private hostBack(): Promise<void> {
    if (this.hostState.value !== 'reconnecting') this.hostState.value = 'reconnecting';
    // The reconnection event wakes the loops; a slow poll covers an event missed during a reload.
    return new Promise((resolve) => {
      this.hostWaiters.push(resolve);
      setTimeout(resolve, 2000);
    });
  }

  // Output the host could no longer replay: the screen is rebuilt from a fresh snapshot.
  async hostGap(sessionId: string): Promise<void> {
    const tab = this.tabs.bySession(sessionId);
    const view = tab && this.views.get(tab.key);
    if (!tab || !view || tab.exitCode !== null) return;
    try {
      view.resync(await pty.snapshot(tab.pid));
    } catch (e) {
      report(e);
    }
  }

  // Every live terminal of the core gets its tab back, in the order the strip had, with its
  // screen from the snapshot; without the PTY host the screen starts empty and says why.
  async restore(): Promise<void> {
    const saved = loadSaved();
    const active = await pty.listActive();
    const rank = new Map(saved.order.map((s, i) => [s, i]));
    const ordered = [...active].sort(
      (a, b) => (rank.get(a[1] ?? '') ?? saved.order.length) - (rank.get(b[1] ?? '') ?? saved.order.length),
    );
    this.restoring = true;
    try {
      for (const [pid, sid] of ordered) {
        const sessionId = sid ?? `pid-${pid}`;
        if (this.tabs.bySession(sessionId)) continue;
        const known = saved.tabs[sessionId];
        const tab: Tab = {
          key: `t${this.nextKey++}`,
          title: known?.title ?? t('terminal.defaultTitle', { pid }),
          pid,
          sessionId,
          origin: known?.origin ?? null,
          exitCode: null,
        };
        const view = this.createView(tab);
        this.tabs.add(tab, sessionId === saved.active);
        let snapshot = null;
        if (this.backend.value === 'pty-host') {
          try {
            snapshot = await pty.snapshot(pid);
          } catch (e) {
            report(e, t('terminal.restoreFailed', { title: tab.title }));
          }
        } else {
          view.note(t('terminal.noSnapshot'));
        }
        view.attach(pid, snapshot);
      }
    } finally {
      this.restoring = false;
      this.save();
    }
  }

  async openShell(cwd: string | null): Promise<void> {
    await this.start(t('terminal.shellTitle'), { kind: 'shell', cwd });
  }

  async openAgent(toolId: string, toolName: string, opts: SpawnOptions): Promise<void> {
    const folder = opts.project_path ? ` · ${basename(opts.project_path)}` : '';
    await this.start(`${toolName}${folder}`, { kind: 'agent', toolId, toolName, opts });
  }

  // A remote terminal, marked with its host; in tmux it survives the page and the connection.
  async openRemote(hostName: string, spawn: RemoteSpawn, what: string): Promise<void> {
    await this.start(`⇆ ${hostName} · ${what}`, { kind: 'remote', hostName, ...spawn });
  }

  // The spawn request of a local origin: a shell as it is, an agent through its tool's configuration.
  private async spawnSpec(origin: Exclude<TabOrigin, { kind: 'remote' }>): Promise<Omit<PtySpawn, 'cols' | 'rows' | 'sessionId'>> {
    const term = { TERM: 'xterm-256color', COLORTERM: 'truecolor' };
    if (origin.kind === 'shell') return { file: 'bash', args: [], cwd: origin.cwd, env: term };
    const config = await tools.spawnConfig(origin.toolId, origin.opts);
    return { file: config.command, args: config.args, cwd: config.cwd || null, env: { ...term, ...config.env } };
  }

  // Resolves what to run first (a bad configuration opens no tab), then spawns at the view's size.
  private async spawner(origin: TabOrigin): Promise<(size: { cols: number; rows: number }, sessionId: string) => Promise<number>> {
    if (origin.kind === 'remote') {
      const { hostId, command, cwd, tmuxSession } = origin;
      const env = { TERM: 'xterm-256color', COLORTERM: 'truecolor' };
      return (size, sessionId) => invoke<number>('remote_pty_spawn', { hostId, command, cwd, ...size, env, tmuxSession, sessionId });
    }
    const spec = await this.spawnSpec(origin);
    return (size, sessionId) => pty.spawn({ ...spec, ...size, sessionId });
  }

  private ioOf(tab: Tab): PtyIo {
    return tab.origin?.kind === 'remote' ? remoteIo : localIo;
  }

  private async start(title: string, origin: TabOrigin): Promise<void> {
    const spawn = await this.spawner(origin);
    const sessionId = newSessionId();
    const tab: Tab = { key: `t${this.nextKey++}`, title, pid: -1, sessionId, origin, exitCode: null };
    const view = this.createView(tab);
    this.tabs.add(tab);
    try {
      tab.pid = await spawn(view.measure(), sessionId);
    } catch (e) {
      this.views.delete(tab.key);
      view.dispose();
      this.tabs.remove(tab.key);
      throw e;
    }
    view.attach(tab.pid, null);
    view.focus();
    this.version.value++;
  }

  async restart(key: string): Promise<void> {
    const tab = this.tabs.get(key);
    const view = this.views.get(key);
    if (!tab || !view) return;
    if (!tab.origin) {
      toast(t('terminal.cannotRestart'), 'error');
      return;
    }
    // A fresh spawn from the same origin: the host back end has no restart of its own.
    const spawn = await this.spawner(tab.origin);
    const remote = tab.origin.kind === 'remote';
    if (tab.exitCode === null || remote || this.backend.value === 'pty-host') await this.ioOf(tab).kill(tab.pid).catch(() => undefined);
    const pid = await spawn(view.measure(), tab.sessionId);
    view.term.reset();
    this.tabs.restarted(key, pid);
    view.attach(pid, null);
    view.focus();
  }

  async close(key: string): Promise<void> {
    const tab = this.tabs.get(key);
    if (!tab) return;
    const view = this.views.get(key);
    this.views.delete(key);
    view?.dispose();
    this.tabs.remove(key);
    // The host keeps an ended terminal until it is killed; in process the exit status forgot it.
    const remote = tab.origin?.kind === 'remote';
    if (tab.pid >= 0 && (tab.exitCode === null || remote || this.backend.value === 'pty-host')) {
      try {
        await this.ioOf(tab).kill(tab.pid);
      } catch (e) {
        const text = errorText(e);
        if (!isCoreText(text, 'hostForgot', 'unavailablePid')) report(e);
      }
    }
  }

  running(): Tab[] {
    return this.tabs.all().filter((tab) => tab.exitCode === null && tab.pid >= 0);
  }

  activeView(): TerminalView | null {
    const tab = this.tabs.activeTab();
    return tab ? (this.views.get(tab.key) ?? null) : null;
  }

  // Writes text into the active terminal's input, as typed.
  async insert(text: string): Promise<boolean> {
    const tab = this.tabs.activeTab();
    if (!tab || tab.exitCode !== null) {
      toast(t('terminal.noInputTarget'), 'error');
      return false;
    }
    await this.ioOf(tab).write(tab.pid, text);
    this.activeView()?.focus();
    return true;
  }

  private async dropVanished(): Promise<void> {
    try {
      const live = new Set((await pty.listActive()).map(([pid]) => pid));
      for (const tab of this.tabs.all())
        if (tab.exitCode === null && tab.pid >= 0 && tab.origin?.kind !== 'remote' && !live.has(tab.pid)) this.tabs.markExited(tab.key, 0xffffffff);
    } catch (e) {
      report(e);
    }
  }

  private createView(tab: Tab): TerminalView {
    if (!this.host) throw new Error('terminal area not mounted');
    const view = new TerminalView(
      {
        backend: () => this.backend.value,
        exited: (code) => this.tabs.markExited(tab.key, code),
        error: (text) => toast(`${tab.title}: ${text}`, 'error'),
        hostBack: () => this.hostBack(),
        // Paths printed by a remote terminal are the host's, not this machine's.
        baseDir: () => (tab.origin?.kind === 'shell' ? tab.origin.cwd : tab.origin?.kind === 'agent' ? tab.origin.opts.project_path : null),
      },
      this.host,
      this.ioOf(tab),
    );
    view.element.dataset.tab = tab.key;
    view.element.setAttribute('role', 'tabpanel');
    view.element.setAttribute('aria-label', tab.title);
    this.views.set(tab.key, view);
    return view;
  }

  // Only the active tab's terminal is shown; it is fitted once laid out.
  showActive(): void {
    const active = this.tabs.activeTab();
    for (const [key, view] of this.views) view.element.hidden = key !== active?.key;
    const view = this.activeView();
    if (view) requestAnimationFrame(() => view.refit());
  }
}

export const terminals = new Terminals();
