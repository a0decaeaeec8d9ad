// The tab strip and its terminals: spawning agents and shells, restoring live terminals after a
// reload, restart and close, and the PTY host's reconnection and gap events.
import type { Commands, PtySpawn, SpawnOptions } from './commands';
import { basename, byId, h } from './dom';
import { CommandRejected } from './ipc';
import { showMessage } from './messages';
import { exitLabel, TabState, type Tab } from './tabs';
import { HOST_DOWN_TEXT, TerminalView, type BackendKind } from './terminal';

const TITLES_KEY = 'tarnlex.terminalTitles';
const SNAPSHOT_REFUSED = 'snapshot not supported by this backend';

function newSessionId(): string {
  return typeof crypto.randomUUID === 'function'
    ? crypto.randomUUID()
    : `t-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

// Titles by session id outlive a reload of the page; the terminals outlive it in the core.
function savedTitles(): Record<string, string> {
  try {
    return JSON.parse(localStorage.getItem(TITLES_KEY) ?? '{}') as Record<string, string>;
  } catch {
    return {};
  }
}
function saveTitle(sessionId: string, title: string | null): void {
  const titles = savedTitles();
  if (title === null) delete titles[sessionId];
  else titles[sessionId] = title;
  localStorage.setItem(TITLES_KEY, JSON.stringify(titles));
}

export class Terminals {
  readonly tabs = new TabState();
  private views = new Map<string, TerminalView>();
  private nextKey = 1;
  private hostState: 'connected' | 'reconnecting' | 'lost' = 'connected';
  private hostWaiters: (() => void)[] = [];
  backendKind: BackendKind = 'unknown';
  onBackendChange: () => void = () => {};

  constructor(private cmds: Commands) {
    this.tabs.onChange(() => this.render());
  }

  hostStatus(): string {
    if (this.backendKind === 'in-process') return '终端: 进程内';
    if (this.backendKind === 'unknown') return 'PTY host: 检测中';
    return { connected: 'PTY host: 已连接', reconnecting: 'PTY host: 重连中', lost: 'PTY host: 已断开' }[this.hostState];
  }

  // The back ends differ in what they refuse: only the in-process one refuses snapshots, whatever the id.
  async probeBackend(): Promise<void> {
    try {
      await this.cmds.ptySnapshot(0xffffffff, false);
      this.backendKind = 'pty-host';
    } catch (e) {
      const text = e instanceof Error ? e.message : String(e);
      this.backendKind = text === SNAPSHOT_REFUSED ? 'in-process' : 'pty-host';
      if (text === HOST_DOWN_TEXT) this.hostState = 'reconnecting';
    }
    this.onBackendChange();
  }

  hostReconnected(): void {
    this.hostState = 'connected';
    this.backendKind = 'pty-host';
    for (const wake of this.hostWaiters.splice(0)) wake();
    this.onBackendChange();
    void this.dropVanished();
  }

  hostLost(): void {
    this.hostState = 'lost';
    this.onBackendChange();
    showMessage('PTY host 已断开，自动重连已放弃；终端无法继续使用');
  }

  private hostBack(): Promise<void> {
    if (this.hostState !== 'reconnecting') {
      this.hostState = 'reconnecting';
      this.onBackendChange();
    }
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
      view.resync(await this.cmds.ptySnapshot(tab.pid));
    } catch (e) {
      showMessage(e instanceof Error ? e.message : String(e));
    }
  }

  // Every live terminal of the core gets its tab back, with its screen from the snapshot.
  async restore(): Promise<void> {
    const active = await this.cmds.ptyListActive();
    const titles = savedTitles();
    for (const [pid, sid] of active) {
      const sessionId = sid ?? `pid-${pid}`;
      if (this.tabs.bySession(sessionId)) continue;
      const tab: Tab = { key: `t${this.nextKey++}`, title: titles[sessionId] ?? `终端 ${pid}`, pid, sessionId, spawn: null, exitCode: null };
      const view = this.createView(tab);
      this.tabs.add(tab);
      let snapshot = null;
      if (this.backendKind === 'pty-host') {
        try {
          snapshot = await this.cmds.ptySnapshot(pid);
        } catch (e) {
          showMessage(`恢复终端 ${tab.title} 的屏幕失败: ${e instanceof Error ? e.message : String(e)}`);
        }
      }
      view.attach(pid, snapshot);
    }
  }

  async openShell(cwd: string | null): Promise<void> {
    await this.start('Shell', { file: 'bash', args: [], cwd, env: { TERM: 'xterm-256color', COLORTERM: 'truecolor' } });
  }

  async openAgent(toolId: string, toolName: string, opts: SpawnOptions): Promise<void> {
    const config = await this.cmds.spawnConfig(toolId, opts);
    const env = { TERM: 'xterm-256color', COLORTERM: 'truecolor', ...config.env };
    const folder = config.cwd ? ` · ${basename(config.cwd)}` : '';
    await this.start(`${toolName}${folder}`, {
      file: config.command,
      args: config.args,
      cwd: config.cwd || null,
      env,
    });
  }

  private async start(title: string, spec: Omit<PtySpawn, 'cols' | 'rows' | 'sessionId'>): Promise<void> {
    const sessionId = newSessionId();
    const tab: Tab = { key: `t${this.nextKey++}`, title, pid: -1, sessionId, spawn: null, exitCode: null };
    const view = this.createView(tab);
    this.tabs.add(tab);
    const { cols, rows } = view.measure();
    const spawn: PtySpawn = { ...spec, cols, rows, sessionId };
    try {
      tab.pid = await this.cmds.ptySpawn(spawn);
    } catch (e) {
      this.views.delete(tab.key);
      view.dispose();
      this.tabs.remove(tab.key);
      throw e;
    }
    tab.spawn = spawn;
    saveTitle(sessionId, title);
    view.attach(tab.pid, null);
    view.focus();
    this.render();
  }

  async restart(key: string): Promise<void> {
    const tab = this.tabs.get(key);
    const view = this.views.get(key);
    if (!tab || !view) return;
    if (!tab.spawn) {
      showMessage('此终端是页面重新载入后恢复的，无法重启：请关闭后新建');
      return;
    }
    // A fresh spawn with the same parameters: the host back end has no restart of its own.
    if (tab.exitCode === null || this.backendKind === 'pty-host') await this.cmds.ptyKill(tab.pid).catch(() => undefined);
    const pid = await this.cmds.ptySpawn({ ...tab.spawn, ...view.measure() });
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
    saveTitle(tab.sessionId, null);
    // The host keeps an ended terminal until it is killed; in process the exit status forgot it.
    if (tab.pid >= 0 && (tab.exitCode === null || this.backendKind === 'pty-host')) {
      try {
        await this.cmds.ptyKill(tab.pid);
      } catch (e) {
        const text = e instanceof Error ? e.message : String(e);
        if (!text.includes('not found') && text !== 'Unavailable pid') showMessage(text);
      }
    }
  }

  activeView(): TerminalView | null {
    const tab = this.tabs.activeTab();
    return tab ? (this.views.get(tab.key) ?? null) : null;
  }

  // Writes text into the active terminal's input, as typed.
  async insert(text: string): Promise<boolean> {
    const tab = this.tabs.activeTab();
    if (!tab || tab.exitCode !== null) {
      showMessage('没有可输入的终端：请先打开一个终端');
      return false;
    }
    await this.cmds.ptyWrite(tab.pid, text);
    this.activeView()?.focus();
    return true;
  }

  private async dropVanished(): Promise<void> {
    try {
      const live = new Set((await this.cmds.ptyListActive()).map(([pid]) => pid));
      for (const tab of this.tabs.all())
        if (tab.exitCode === null && tab.pid >= 0 && !live.has(tab.pid)) this.tabs.markExited(tab.key, 0xffffffff);
    } catch (e) {
      showMessage(e instanceof Error ? e.message : String(e));
    }
  }

  private createView(tab: Tab): TerminalView {
    const view = new TerminalView(
      this.cmds,
      {
        backend: () => this.backendKind,
        exited: (code) => this.tabs.markExited(tab.key, code),
        error: (text) => showMessage(`${tab.title}: ${text}`),
        hostBack: () => this.hostBack(),
      },
      byId('terminals'),
    );
    view.element.dataset.tab = tab.key;
    this.views.set(tab.key, view);
    return view;
  }

  render(): void {
    const strip = byId('tabs');
    strip.replaceChildren();
    const active = this.tabs.activeTab();
    for (const tab of this.tabs.all()) {
      const ended = tab.exitCode !== null;
      const el = h(
        'div',
        {
          class: `tab${tab === active ? ' active' : ''}${ended ? ' exited' : ''}`,
          role: 'tab',
          'data-pid': String(tab.pid),
          'data-session': tab.sessionId,
          onclick: () => this.tabs.activate(tab.key),
        },
        h('span', { class: 'title' }, tab.title),
        ended ? h('span', { class: 'exit' }, exitLabel(tab.exitCode!)) : null,
        ended
          ? h('button', { class: 'restart', title: '重启', onclick: (e) => (e.stopPropagation(), this.run(this.restart(tab.key))) }, '↻')
          : null,
        h('button', { class: 'close', title: '关闭 (Ctrl+Shift+W)', onclick: (e) => (e.stopPropagation(), this.run(this.close(tab.key))) }, '×'),
      );
      strip.append(el);
    }
    for (const [key, view] of this.views) view.element.hidden = key !== active?.key;
    byId('empty-hint').hidden = this.tabs.all().length > 0;
    const view = this.activeView();
    if (view) requestAnimationFrame(() => view.refit());
  }

  private run(p: Promise<unknown>): void {
    p.catch((e) => showMessage(e instanceof CommandRejected || e instanceof Error ? e.message : String(e)));
  }
}
