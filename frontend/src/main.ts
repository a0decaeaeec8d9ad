// The workbench page: wires the sidebar, the terminals, the settings page, the status line, the
// core's events and the keyboard.
import '@xterm/xterm/css/xterm.css';
import './main.css';

import { commands, type SpawnMode } from './commands';
import { byId, h } from './dom';
import { createBridge, EventHub, type Args } from './ipc';
import { showMessage } from './messages';
import { SettingsPage } from './settings';
import { Sidebar, type ToolRow } from './sidebar';
import { isWorkbenchShortcut } from './terminal';
import { Terminals } from './terminals';

declare global {
  interface Window {
    __TARNLEX_EVENT__?: (event: string, payload: unknown) => void;
    tarnlex?: {
      invoke: (name: string, args?: Args | Uint8Array) => Promise<unknown>;
      listen: (event: string, fn: (e: { event: string; payload: unknown }) => void) => () => void;
    };
  }
}

const events = new EventHub();
window.__TARNLEX_EVENT__ = (event, payload) =>
  events.receive(event, payload, (e) => showMessage(`事件 ${event} 处理失败: ${String(e)}`));

const bridge = createBridge((url, init) => fetch(url, init as RequestInit));
const cmds = commands(bridge);
// The page-level bridge other windows' scripts and the shell's own tests use.
window.tarnlex = {
  invoke: bridge.raw,
  listen: (event, fn) => events.listen(event, (payload) => fn({ event, payload })),
};
const terminals = new Terminals(cmds);
const sidebar = new Sidebar(cmds, (text) => terminals.insert(text));
const settings = new SettingsPage(cmds, () => sidebar.tools, () => sidebar.loadTools());

function fail(e: unknown): void {
  showMessage(e instanceof Error ? e.message : String(e));
}

function renderStatus(): void {
  byId('status-pty').textContent = terminals.hostStatus();
  byId('status-pty').dataset.state = terminals.backendKind;
}
terminals.onBackendChange = renderStatus;

async function loadStatus(): Promise<void> {
  const [version, instance] = await Promise.all([cmds.appVersion(), cmds.instanceId()]);
  byId('status-version').textContent = `版本 ${version}`;
  byId('status-instance').textContent = instance === null ? '默认实例' : `实例 ${instance}`;
}

// The new-terminal dialog: tool, mode, model and project folder; get_spawn_config then pty_spawn.
function openSpawnDialog(preselect?: ToolRow): void {
  const dialog = byId<HTMLDialogElement>('spawn-dialog');
  const tool = byId<HTMLSelectElement>('spawn-tool');
  const mode = byId<HTMLSelectElement>('spawn-mode');
  const model = byId<HTMLSelectElement>('spawn-model');
  const project = byId<HTMLInputElement>('spawn-project');
  const session = byId<HTMLInputElement>('spawn-session');
  const prompt = byId<HTMLTextAreaElement>('spawn-prompt');
  const usable = sidebar.tools.filter((t) => t.enabled);
  if (usable.length === 0) {
    showMessage('没有已启用的智能体工具');
    return;
  }
  tool.replaceChildren(...usable.map((t) => h('option', { value: t.id }, t.installed ? t.name : `${t.name}（未安装）`)));
  tool.value = preselect?.id ?? usable.find((t) => t.installed)?.id ?? usable[0].id;
  const fillModels = () => {
    const t = sidebar.tools.find((x) => x.id === tool.value);
    model.replaceChildren(
      h('option', { value: '' }, '默认'),
      ...(t?.models ?? []).map((m) => h('option', { value: m.id }, m.name || m.id)),
    );
  };
  const showRows = () => {
    byId('spawn-session-row').hidden = mode.value !== 'resume';
    byId('spawn-prompt-row').hidden = mode.value !== 'with_prompt';
  };
  tool.onchange = fillModels;
  mode.onchange = showRows;
  fillModels();
  showRows();
  project.value = sidebar.projectPath();
  dialog.onclose = () => {
    if (dialog.returnValue !== 'start') return;
    const t = sidebar.tools.find((x) => x.id === tool.value);
    if (!t) return;
    const chosen = mode.value;
    const spawnMode: SpawnMode = chosen === 'continue' ? 'resume' : (chosen as SpawnMode);
    const path = project.value.trim();
    if (path) sidebar.setProjectPath(path);
    terminals
      .openAgent(t.id, t.name, {
        project_path: path,
        mode: spawnMode,
        model: model.value || null,
        resume_session_id: chosen === 'resume' ? session.value.trim() || null : null,
        initial_prompt: chosen === 'with_prompt' ? prompt.value : null,
      })
      .catch(fail);
  };
  dialog.returnValue = '';
  dialog.showModal();
}

function openShell(): void {
  terminals.openShell(sidebar.projectPath() || null).catch(fail);
}

function wireKeyboard(): void {
  document.addEventListener('keydown', (e) => {
    if (!isWorkbenchShortcut(e)) return;
    e.preventDefault();
    const tab = terminals.tabs.activeTab();
    if (e.code === 'KeyT') openSpawnDialog();
    else if (e.code === 'KeyW') {
      if (tab) terminals.close(tab.key).catch(fail);
    } else if (e.code === 'PageDown' || (e.code === 'Tab' && !e.shiftKey)) terminals.tabs.cycle(1);
    else terminals.tabs.cycle(-1);
    terminals.activeView()?.focus();
  });
}

function wireEvents(): void {
  events.listen<string[]>('tool-detection-started', (ids) => sidebar.detectionStarted(ids ?? []));
  events.listen<Record<string, string | null>>('tool-versions-updated', (v) => sidebar.versionsUpdated(v ?? {}).catch(fail));
  events.listen('pty-host-reconnected', () => terminals.hostReconnected());
  events.listen('pty-host-lost', () => terminals.hostLost());
  events.listen<{ session_id: string }>('pty-host-gap', (p) => void terminals.hostGap(p.session_id));
  events.listen<{ dropped_bytes: number }>('pty-output-dropped', (p) =>
    showMessage(`终端输出积压，已丢弃 ${Math.round(p.dropped_bytes / 1024)} KiB 最旧输出`),
  );
  const closeDialog = byId<HTMLDialogElement>('close-dialog');
  events.listen('show-close-dialog', () => {
    if (!closeDialog.open) closeDialog.showModal();
  });
  byId('close-quit').onclick = () => cmds.exitApp(0).catch(fail);
  byId('close-stay').onclick = () => closeDialog.close();
}

async function start(): Promise<void> {
  wireEvents();
  wireKeyboard();
  sidebar.onLaunch = (t) => openSpawnDialog(t);
  byId('new-terminal').onclick = () => openSpawnDialog();
  byId('new-shell').onclick = openShell;
  byId('open-settings').onclick = () => settings.toggle();
  renderStatus();
  const steps = [
    loadStatus(),
    sidebar.loadTools().then(() => (document.body.dataset.toolsShownAt = String(Math.round(performance.now())))),
    sidebar.loadSnippets(),
    terminals.probeBackend().then(() => terminals.restore()).then(() => (document.body.dataset.restored = 'true')),
  ];
  for (const r of await Promise.allSettled(steps)) if (r.status === 'rejected') fail(r.reason);
  document.body.dataset.ready = 'true';
}

window.addEventListener('error', (e) => showMessage(`页面错误: ${e.message}`));
window.addEventListener('unhandledrejection', (e) => fail(e.reason));
void start();
