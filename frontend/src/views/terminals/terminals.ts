// The terminals of the main area: spawning agents and shells, restoring live terminals after a
// reload (in their order, the active one active again), restart and close, and the PTY host's
// reconnection and gap events. The tab strip itself is drawn by TerminalsMain from `version`.
import { signal } from '@preact/signals';

import { report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { errorText } from '../../app/toasts';
import { isCoreText } from '../../ipc/core-texts';
import { tasksApi } from '../tasks/api';
import { taskIdOfSession } from '../tasks/model';
import { localIo, pty, remoteIo, remotePty, tools, type PtyIo, type PtySpawn, type RemoteSpawn, type SpawnOptions } from './api';
import { hostStateTurns, hostUsable } from './host-back';
import { invoke, listen } from '../../ipc/invoke';
import { displayState } from './display-state';
import { tabNotice } from './tab-notices';
import { isRecord, loadJson, saveJson } from '../../kit/persisted';
import { memoryArgs } from './memory-prompt';
import { releasePasted, rememberPasted } from './pasted-images';
import { TabState, type HostAgentRun, type Tab, type TabOrigin } from './tabs';
import type { BackendKind, TerminalView } from './terminal';

const STATE_KEY = 'tarnlex.terminals';

// What a reload needs to put the strip back: by session id, its title and origin; the order;
// the active one.
interface SavedState {
  // exited: a remote terminal whose program ended (the core may have forgotten it since).
  tabs: Record<string, { title: string; origin: TabOrigin | null; exited?: boolean }>;
  order: string[];
  active: string | null;
}

// Nothing saved yet, or written by an older page: an empty strip.
function loadSaved(): SavedState {
  return loadJson(STATE_KEY, (s): s is SavedState => isRecord(s) && typeof s.tabs === 'object' && Array.isArray(s.order)) ?? { tabs: {}, order: [], active: null };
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

// Codex is told the tab's session id through its configuration ("-c key=value"), so the Tarnlex
// MCP server it starts acts for this session; nothing when its MCP entry cannot carry it.
async function sessionArgs(toolId: string | null, sessionId: string): Promise<string[]> {
  if (toolId !== 'codex') return [];
  // The core answers the option and its value as one text, "-c key=value".
  const arg = await invoke('codex_session_id_arg', { sessionId });
  if (!arg) return [];
  const space = arg.indexOf(' ');
  return [arg.slice(0, space), arg.slice(space + 1)];
}

// Claude Code's session-start hook writes this id into the tracker log, so the core can tell
// which transcript the tab is on now, a /clear's successor included.
function appSessionEnv(toolId: string | null, sessionId: string): Record<string, string> {
  return toolId === 'claude-code' ? { TARNLEX_APP_SESSION: sessionId } : {};
}

// Terminals the page spawns itself; a task's run is spawned by the core.
type SpawnedOrigin = Exclude<TabOrigin, { kind: 'task' }>;

export type HostState = 'connected' | 'reconnecting' | 'lost';

// What another area follows of the terminals (the session notices): a start (fresh or
// restored), the user's input, output drawn, the exit and the close.
export interface TerminalWatcher {
  started(tab: Tab, fresh: boolean): void;
  input(tab: Tab, data: string): void;
  output(tab: Tab): void;
  exited(tab: Tab, code: number): void;
  closed(tab: Tab): void;
}

// xterm.js, its add-ons and the view around them are fetched with the first tab that needs a
// screen, not at start. Until then no read loop runs: the core holds the output meanwhile.
let View: typeof TerminalView | null = null;
let viewsLoading: Promise<void> | null = null;
function loadViews(): Promise<void> {
  viewsLoading ??= import('./terminal').then(
    (m) => void (View = m.TerminalView),
    (e) => {
      viewsLoading = null;
      throw e;
    },
  );
  return viewsLoading;
}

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
  readonly watchers = new Set<TerminalWatcher>();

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
      state.tabs[tab.sessionId] = { title: tab.title, origin: tab.origin, ...(tab.origin?.kind === 'remote' && tab.exitCode !== null ? { exited: true } : {}) };
      state.order.push(tab.sessionId);
    }
    saveJson(STATE_KEY, state);
  }

  // The back ends name an unknown terminal differently: only the in-process one says "Unavailable pid".
  async probeBackend(): Promise<void> {
    try {
      await pty.snapshot(0xffffffff, false);
      this.backend.value = 'pty-host';
    } catch (e) {
      const text = errorText(e);
      this.backend.value = isCoreText(text, 'unavailablePid') ? 'in-process' : 'pty-host';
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

  // The visible rows of a session's terminal, top to bottom (empty without a view).
  screenOf(sessionId: string): string[] {
    const tab = this.tabs.bySession(sessionId);
    const view = tab && this.views.get(tab.key);
    return view ? view.visibleRows() : [];
  }

  // Output the host could no longer replay: the screen is rebuilt from a fresh snapshot.
  async hostGap(sessionId: string): Promise<void> {
    const tab = this.tabs.bySession(sessionId);
    const view = tab && this.views.get(tab.key);
    if (!tab || !view || tab.exitCode !== null) return;
    view.resync();
  }

  // Every live terminal of the core gets its tab back, in the order the strip had, with its
  // screen from the snapshot (either back end keeps one), and reads on from where it ends.
  async restore(): Promise<void> {
    const saved = loadSaved();
    const active = await pty.listActive();
    void releasePasted({ live: new Set(active.map(([pid, sid]) => sid ?? `pid-${pid}`)) });
    const rank = new Map(saved.order.map((s, i) => [s, i]));
    const ordered = [...active].sort(
      (a, b) => (rank.get(a[1] ?? '') ?? saved.order.length) - (rank.get(b[1] ?? '') ?? saved.order.length),
    );
    if (ordered.length) await loadViews();
    this.restoring = true;
    try {
      for (const [pid, sid] of ordered) {
        const sessionId = sid ?? `pid-${pid}`;
        if (this.tabs.bySession(sessionId)) continue;
        const known = saved.tabs[sessionId];
        const taskId = taskIdOfSession(sid);
        const tab: Tab = {
          key: `t${this.nextKey++}`,
          title: known?.title ?? (taskId === null ? t('terminal.defaultTitle', { pid }) : t('tasks.tabTitle', { name: `#${taskId}` })),
          pid,
          sessionId,
          origin: known?.origin ?? (taskId === null ? null : { kind: 'task', taskId, cwd: null }),
          exitCode: null,
        };
        const view = this.createView(tab);
        this.tabs.add(tab, sessionId === saved.active);
        let snapshot = null;
        try {
          snapshot = await pty.snapshot(pid);
        } catch (e) {
          report(e, t('terminal.restoreFailed', { title: tab.title }));
        }
        view.attach(pid, snapshot);
        for (const w of this.watchers) w.started(tab, false);
      }
      await this.restoreRemote(saved);
    } finally {
      this.restoring = false;
      this.save();
    }
  }

  // Remote terminals the core still holds (outside tmux too, ended ones too) come back after a
  // reload with the screen it kept of them, and read on from there. One in tmux that the core no
  // longer holds (the application started again) attaches to its session on the host again.
  private async restoreRemote(saved: SavedState): Promise<void> {
    // By session: the newest terminal a session had (an attach again takes a new one).
    const held = new Map((await remotePty.listActive().catch(() => [] as [number, string | null][])).sort((a, b) => a[0] - b[0]).map(([pid, sid]) => [sid, pid]));
    for (const sessionId of saved.order) {
      const known = saved.tabs[sessionId];
      if (known?.origin?.kind !== 'remote') continue;
      const pid = held.get(sessionId);
      if (pid === undefined && (known.exited || !known.origin.tmuxSession)) continue;
      await loadViews();
      if (this.tabs.bySession(sessionId)) continue;
      const tab: Tab = { key: `t${this.nextKey++}`, title: known.title, pid: pid ?? -1, sessionId, origin: known.origin, exitCode: null };
      const view = this.createView(tab);
      this.tabs.add(tab, sessionId === saved.active);
      for (const w of this.watchers) w.started(tab, false);
      if (pid === undefined) {
        void this.reattach(tab, view);
        continue;
      }
      const snapshot = await remotePty.snapshot(pid).catch(() => null);
      view.attach(pid, snapshot);
    }
  }

  // The connection under a remote terminal ended. In tmux its shell goes on on the host: the tab
  // says so, waits until the host is connected again and attaches to the session, showing its
  // screen as it is; a session that ended meanwhile is said so. Outside tmux the shell ended with
  // the connection.
  private async reattach(tab: Tab, view: TerminalView): Promise<void> {
    const origin = tab.origin;
    if (origin?.kind !== 'remote') return;
    const host = origin.hostName;
    if (!origin.tmuxSession) return view.endWith(t('terminal.remoteShellLost', { host }));
    view.detach();
    view.note(t('terminal.remoteWaiting', { host }));
    // Until the tab is closed, or restarted on a terminal of its own.
    const lost = tab.pid;
    const open = () => this.views.get(tab.key) === view && tab.pid === lost;
    for (let fresh = true; open(); fresh = false) {
      if (!fresh) await hostStateTurns(origin.hostId);
      if (!open() || !(await hostUsable(origin.hostId))) continue;
      try {
        if (!(await remotePty.sessionExists(origin.hostId, origin.tmuxSession))) {
          if (open()) view.endWith(t('terminal.remoteShellGone', { host }));
          return;
        }
        const spawn = await this.spawner(origin);
        const pid = await spawn(view.measure(), tab.sessionId);
        if (!open()) return void remoteIo.kill(pid).catch(() => undefined);
        // The ended terminal's screen is the tab's now; the core lets it go.
        if (lost >= 0) void remoteIo.kill(lost).catch(() => undefined);
        this.tabs.restarted(tab.key, pid);
        view.attach(pid, null);
        return;
      } catch {
        // The connection went again before the attach: the next connect tries once more.
      }
    }
  }

  async openShell(cwd: string | null): Promise<void> {
    await this.start(t('terminal.shellTitle'), { kind: 'shell', cwd });
  }

  // `as`: the session id the tab runs under (one the core already knows), its title and flags;
  // `memories`: the tool starts with the folder's memories.
  async openAgent(
    toolId: string,
    toolName: string,
    opts: SpawnOptions,
    as: { sessionId?: string; title?: string; cliArgs?: string[]; loginProxy?: boolean; memories?: boolean } = {},
  ): Promise<Tab> {
    const folder = opts.project_path ? ` · ${basename(opts.project_path)}` : '';
    const origin: TabOrigin = { kind: 'agent', toolId, toolName, opts, cliArgs: as.cliArgs, loginProxy: as.loginProxy, ...(as.memories ? { memories: true } : {}) };
    return this.start(as.title ?? `${toolName}${folder}`, origin, as.sessionId);
  }

  // A project task's terminal: the core starts the run (or answers the one that runs) and the
  // tab shows it; a run already shown only comes to the front. A run started elsewhere (or
  // before a reload) is drawn from its snapshot first.
  async openTask(taskId: number, title: string, cwd: string | null, wasRunning: boolean): Promise<number> {
    await loadViews();
    const origin: TabOrigin = { kind: 'task', taskId, cwd };
    const tab: Tab = { key: `t${this.nextKey++}`, title, pid: -1, sessionId: '', origin, exitCode: null };
    const view = this.createView(tab);
    let pid: number;
    try {
      const { cols, rows } = view.measure();
      pid = await tasksApi.start(taskId, cols, rows);
    } catch (e) {
      this.views.delete(tab.key);
      view.dispose();
      throw e;
    }
    const shown = this.tabs.byPid(pid);
    if (shown) {
      this.views.delete(tab.key);
      view.dispose();
      this.tabs.activate(shown.key);
      this.views.get(shown.key)?.focus();
      return pid;
    }
    tab.pid = pid;
    // Without the list the tab is named by its pid, as one the list does not name.
    tab.sessionId = (await pty.listActive().catch(() => [] as [number, string | null][])).find(([p]) => p === pid)?.[1] ?? `pid-${pid}`;
    this.tabs.add(tab);
    let snapshot = null;
    // Without a snapshot the screen starts empty and fills with the terminal's next output.
    if (wasRunning) snapshot = await pty.snapshot(pid).catch(() => null);
    view.attach(pid, snapshot);
    view.focus();
    return pid;
  }

  // A remote terminal, marked with its host; in tmux it survives the page and the connection.
  // `as.agent`: the agent tool it runs; `as.sessionId`: the session id it runs under (one the core
  // already knows).
  openRemote(hostName: string, spawn: RemoteSpawn, what: string, as: { agent?: HostAgentRun; sessionId?: string } = {}): Promise<Tab> {
    return this.start(`⇆ ${hostName} · ${what}`, { kind: 'remote', hostName, ...spawn, ...(as.agent ? { agent: as.agent } : {}) }, as.sessionId);
  }

  // The spawn request of a local origin: a shell as it is, an agent through its tool's configuration.
  private async spawnSpec(origin: Exclude<SpawnedOrigin, { kind: 'remote' }>): Promise<Omit<PtySpawn, 'cols' | 'rows' | 'sessionId'>> {
    const term = await pty.env();
    if (origin.kind === 'shell') return { file: 'bash', args: [], cwd: origin.cwd, env: term };
    // Claude Code would stop at its first-start questions for the folder (trust, onboarding); a
    // .claude.json that cannot be marked leaves them to the person, in the terminal.
    if (origin.toolId === 'claude-code' && origin.opts.project_path)
      await invoke('ensure_claude_project_trusted', { projectPath: origin.opts.project_path }).catch((e) => report(e));
    // The tool's proxy variables (its switch in the network settings, its profile's use-proxy) and
    // its active profile's come before its own configuration's.
    // An official login takes the login's proxy as the person chose it, whatever the profile says.
    const proxyEnv = origin.loginProxy === undefined ? tools.proxyEnv(origin.toolId) : origin.loginProxy ? tools.loginProxy(origin.toolId).then((p) => p.proxyEnv) : Promise.resolve({});
    const [config, proxy, profile] = await Promise.all([tools.spawnConfig(origin.toolId, origin.opts), proxyEnv, tools.profileEnv(origin.toolId)]);
    const args = [...(origin.cliArgs ?? []), ...config.args];
    return { file: config.command, args, cwd: config.cwd || null, env: { ...term, ...proxy, ...profile, ...config.env } };
  }

  // Resolves what to run first (a bad configuration opens no tab), then spawns at the view's size.
  private async spawner(origin: SpawnedOrigin): Promise<(size: { cols: number; rows: number }, sessionId: string) => Promise<number>> {
    if (origin.kind === 'remote') {
      const { hostId, command, cwd, tmuxSession } = origin;
      // The host's own proxy (an address, or this machine's through the reverse tunnel).
      const env = { TERM: 'xterm-256color', COLORTERM: 'truecolor', ...(await invoke('get_remote_proxy_env', { hostId })) };
      return (size, sessionId) => invoke('remote_pty_spawn', { hostId, command, cwd, ...size, env, tmuxSession, sessionId });
    }
    const spec = await this.spawnSpec(origin);
    const agent = origin.kind === 'agent' ? origin : null;
    const toolId = agent?.toolId ?? null;
    return async (size, sessionId) => {
      const memories = agent?.memories ? await memoryArgs(agent.toolId, agent.opts.project_path, sessionId) : [];
      const args = [...(await sessionArgs(toolId, sessionId)), ...memories, ...spec.args];
      return pty.spawn({ ...spec, args, env: { ...spec.env, ...appSessionEnv(toolId, sessionId) }, ...size, sessionId });
    };
  }

  private ioOf(tab: Tab): PtyIo {
    return tab.origin?.kind === 'remote' ? remoteIo : localIo;
  }

  private async start(title: string, origin: SpawnedOrigin, given?: string): Promise<Tab> {
    const spawn = await this.spawner(origin);
    await loadViews();
    const sessionId = given ?? newSessionId();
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
    for (const w of this.watchers) w.started(tab, true);
    return tab;
  }

  async restart(key: string): Promise<void> {
    const tab = this.tabs.get(key);
    const view = this.views.get(key);
    if (!tab || !view) return;
    if (!tab.origin) {
      toast(t('terminal.cannotRestart'), 'error');
      return;
    }
    if (tab.origin.kind === 'task') {
      // The core ends the old run's process tree and starts the task again; the host still
      // keeps an ended run's terminal until it is killed.
      if (tab.exitCode !== null && this.backend.value === 'pty-host') await pty.kill(tab.pid).catch(() => undefined);
      const { cols, rows } = view.measure();
      const pid = await tasksApi.restart(tab.origin.taskId, cols, rows);
      view.term.reset();
      this.tabs.restarted(key, pid);
      view.attach(pid, null);
      view.focus();
      return;
    }
    // A fresh spawn from the same origin: the host back end has no restart of its own.
    const spawn = await this.spawner(tab.origin);
    const remote = tab.origin.kind === 'remote';
    // The old process may be gone already; the new one starts either way.
    if (tab.exitCode === null || remote || this.backend.value === 'pty-host') await this.ioOf(tab).kill(tab.pid).catch(() => undefined);
    const pid = await spawn(view.measure(), tab.sessionId);
    view.term.reset();
    this.tabs.restarted(key, pid);
    view.attach(pid, null);
    view.focus();
    for (const w of this.watchers) w.started(tab, true);
  }

  // Clears a screen a program left garbled. The PTY host forgets its copy too, or a reload would
  // draw it again; the program itself goes on undisturbed.
  async resetScreen(key: string): Promise<void> {
    const tab = this.tabs.get(key);
    const view = this.views.get(key);
    if (!tab || !view) return;
    if (tab.exitCode === null && tab.origin?.kind !== 'remote' && this.backend.value === 'pty-host') await pty.resetScreen(tab.pid);
    view.term.reset();
    view.focus();
  }

  async close(key: string): Promise<void> {
    const tab = this.tabs.get(key);
    if (!tab) return;
    const view = this.views.get(key);
    this.views.delete(key);
    view?.dispose();
    this.tabs.remove(key);
    for (const w of this.watchers) w.closed(tab);
    void releasePasted({ ended: [tab.sessionId] });
    // A running task is stopped as the tasks area stops it: its whole process tree ends.
    if (tab.origin?.kind === 'task' && tab.exitCode === null) {
      await tasksApi.stop(tab.origin.taskId);
      return;
    }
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

  // The newest tab of a project task's runs.
  taskTab(taskId: number): Tab | null {
    return [...this.tabs.all()].reverse().find((tab) => tab.origin?.kind === 'task' && tab.origin.taskId === taskId) ?? null;
  }

  running(): Tab[] {
    return this.tabs.all().filter((tab) => tab.exitCode === null && tab.pid >= 0);
  }

  activeView(): TerminalView | null {
    const tab = this.tabs.activeTab();
    return tab ? (this.views.get(tab.key) ?? null) : null;
  }

  // Writes text into one terminal's input, as typed; nothing once its program has ended.
  async write(key: string, text: string): Promise<void> {
    const tab = this.tabs.get(key);
    if (tab && tab.exitCode === null && tab.pid >= 0) await this.ioOf(tab).write(tab.pid, text);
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

  // Pastes text into the active terminal as a paste from the clipboard goes: its controls dropped,
  // bracketed when the program asked, and asked about first when it would run lines as they come.
  async paste(text: string): Promise<boolean> {
    const tab = this.tabs.activeTab();
    const view = this.activeView();
    if (!tab || tab.exitCode !== null || !view) {
      toast(t('terminal.noInputTarget'), 'error');
      return false;
    }
    const sent = await view.paste(text);
    view.focus();
    return sent;
  }

  // The same into a session's terminal, shown or not; false when it has none or nothing went.
  async pasteInto(sessionId: string, text: string): Promise<boolean> {
    const tab = this.tabs.bySession(sessionId);
    const view = tab && this.views.get(tab.key);
    if (!tab || !view || tab.exitCode !== null) return false;
    return view.paste(text);
  }

  // Keys into a session's terminal, in order with what its screen sent before; false when it has none.
  async typeInto(sessionId: string, keys: string): Promise<boolean> {
    const tab = this.tabs.bySession(sessionId);
    const view = tab && this.views.get(tab.key);
    if (!tab || !view || tab.exitCode !== null) return false;
    await view.typeKeys(keys);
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
    if (!View) throw new Error('terminal screens not loaded');
    const view = new View(
      {
        backend: () => this.backend.value,
        exited: (code) => {
          this.tabs.markExited(tab.key, code);
          for (const w of this.watchers) w.exited(tab, code);
        },
        error: (text) => toast(`${tab.title}: ${text}`, 'error'),
        hostBack: () => this.hostBack(),
        lost: () => void this.reattach(tab, view),
        pasted: (path) => rememberPasted(tab.sessionId, path),
        input: (data) => this.watchers.forEach((w) => w.input(tab, data)),
        output: () => this.watchers.forEach((w) => w.output(tab)),
        // Paths printed by a remote terminal name files on its host, not here.
        baseDir: () => {
          const origin = tab.origin;
          if (!origin || origin.kind === 'remote') return null;
          return origin.kind === 'agent' ? origin.opts.project_path : origin.cwd;
        },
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
    const active = this.activeView();
    const drawn = active ? active.show() : null;
    for (const view of this.views.values()) if (view !== active) view.hide(drawn);
    if (active) requestAnimationFrame(() => active.refit());
  }
}

export const terminals = new Terminals();

listen<boolean>('system:display-state', (on) => {
  displayState.asleep = !on;
  if (on) terminals.showActive();
});
listen<null>('system:display-topology', () => terminals.showActive());
// What the phone typed into a terminal, said under that terminal.
listen<{ pty_id: number; text: string; truncated: boolean }>('remote:prompt-from-mobile', (p) => {
  const tab = terminals.tabs.byPid(p.pty_id);
  if (tab) tabNotice(tab.sessionId, t('terminal.promptFromPhone', { text: p.truncated ? `${p.text}…` : p.text }));
});
listen<{ pty_id: number; key: string }>('remote:key-from-mobile', (p) => {
  const tab = terminals.tabs.byPid(p.pty_id);
  if (tab) tabNotice(tab.sessionId, t('terminal.keyFromPhone', { key: p.key }));
});
