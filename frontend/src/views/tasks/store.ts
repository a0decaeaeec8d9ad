// The tasks area's store: the project's saved tasks, how each one's run stands, whether its
// port is taken, and the proposals of the last scan. Runs show in terminal tabs of the
// terminals area; the core keeps no history of them, so their state is asked again after every
// action, whenever a task's terminal ends, and now and then while the area is shown.
import { computed, signal } from '@preact/signals';

import { confirm } from '../../app/dialogs';
import { openPath } from '../../app/opener';
import { activeView, showView } from '../../app/registry';
import { errorText, report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import type { Loadable } from '../../kit/States';
import { projectPath } from '../terminals/project';
import { terminals } from '../terminals/terminals';
import { tasksApi, type MavenInfo, type ProjectTask, type TaskCandidate, type TaskFields, type TaskRuntimeStatus } from './api';
import { isAdded, reorder, taskName, taskState, type TaskState } from './model';

export const root = computed(() => projectPath.value.trim().replace(/(.)\/+$/, '$1'));
export const tasks = signal<Loadable<ProjectTask[]>>({ state: 'idle' });
export const runs = signal<ReadonlyMap<number, TaskRuntimeStatus>>(new Map());
// Port → something listens there on the loopback.
export const ports = signal<ReadonlyMap<number, boolean>>(new Map());
export const candidates = signal<Loadable<TaskCandidate[]>>({ state: 'idle' });

export const maven = signal<MavenInfo | null>(null);
// The proposals ticked for adding, by command.
export const picked = signal<ReadonlySet<string>>(new Set());
// Tasks with a start, stop, restart or delete under way: their buttons wait.
export const busy = signal<ReadonlySet<number>>(new Set());

// The project's panel state: pinned shows its tasks in the Terminals panel too, folded keeps
// that list closed. Kept per project by the core.
export const panel = signal<{ project: string; folded: boolean; pinned: boolean }>({ project: '', folded: false, pinned: false });

export async function loadPanel(): Promise<void> {
  const dir = root.value;
  if (!dir) return;
  try {
    const s = await tasksApi.uiState(dir);
    if (dir !== root.value) return;
    panel.value = { project: dir, folded: s.is_folded, pinned: s.is_pinned };
    if (s.is_pinned && listedFor !== dir) await load();
  } catch (e) {
    report(e);
  }
}

export async function setPanel(folded: boolean, pinned: boolean): Promise<void> {
  const dir = root.value;
  if (!dir) return;
  try {
    await tasksApi.setUiState(dir, folded, pinned);
    panel.value = { project: dir, folded, pinned };
  } catch (e) {
    report(e);
  }
}

const list = computed(() => (tasks.value.state === 'ready' ? tasks.value.value : []));

export function stateOf(task: ProjectTask): TaskState {
  return taskState(runs.value.get(task.id)?.status, task.port_hint === null ? undefined : ports.value.get(task.port_hint));
}

let loadSeq = 0;
let listedFor = '';

// The project's tasks, then their runs and ports. A new project folder drops the last scan.
export async function load(): Promise<void> {
  const dir = root.value;
  const seq = ++loadSeq;
  if (!dir) {
    tasks.value = { state: 'idle' };
    candidates.value = { state: 'idle' };
    return;
  }
  if (tasks.value.state !== 'ready' || listedFor !== dir) tasks.value = { state: 'loading' };
  try {
    const value = await tasksApi.list(dir);
    if (seq !== loadSeq) return;
    tasks.value = { state: 'ready', value };
    listedFor = dir;
    if (panel.value.project !== dir) void loadPanel();
    if (candidates.value.state === 'ready' && scannedFor !== dir) candidates.value = { state: 'idle' };
    await refreshStatus();
  } catch (e) {
    if (seq === loadSeq) tasks.value = { state: 'error', text: errorText(e) };
  }
}

export async function refreshStatus(): Promise<void> {
  try {
    const all = await tasksApi.status();
    runs.value = new Map(all.map((s) => [s.task_id, s]));
  } catch (e) {
    report(e);
  }
  const wanted = [...new Set(list.value.map((task) => task.port_hint).filter((p): p is number => p !== null))];
  // A port that cannot be probed shows as not listening; the status above reports the core's refusals.
  const answers = await Promise.all(wanted.map((p) => tasksApi.portListening(p).catch(() => false)));
  ports.value = new Map(wanted.map((p, i) => [p, answers[i]]));
}

let scannedFor = '';

export async function scan(): Promise<void> {
  const dir = root.value;
  if (!dir) return toast(t('tasks.noRoot'), 'error');
  candidates.value = { state: 'loading' };
  try {
    const [found, info] = await Promise.all([tasksApi.scan(dir), tasksApi.maven(dir).catch(() => null)]);
    scannedFor = dir;
    maven.value = info?.isMaven ? info : null;
    candidates.value = { state: 'ready', value: found };
    picked.value = new Set(found.filter((c) => !isAdded(c, list.value)).map((c) => c.command));
  } catch (e) {
    candidates.value = { state: 'error', text: errorText(e) };
  }
}

export function togglePick(command: string): void {
  const next = new Set(picked.value);
  if (next.has(command)) next.delete(command);
  else next.add(command);
  picked.value = next;
}

export async function addPicked(): Promise<void> {
  const dir = root.value;
  if (candidates.value.state !== 'ready' || !dir) return;
  const chosen = candidates.value.value.filter((c) => picked.value.has(c.command) && !isAdded(c, list.value));
  if (!chosen.length) return;
  try {
    const made = await tasksApi.addBatch(dir, chosen);
    picked.value = new Set();
    toast(t('tasks.added', { count: made.length }));
    await load();
  } catch (e) {
    report(e);
  }
}

export async function save(task: ProjectTask | null, fields: TaskFields): Promise<boolean> {
  const dir = root.value;
  if (!dir) return false;
  try {
    if (task) await tasksApi.update(task.id, fields);
    else await tasksApi.create(dir, fields);
    await load();
    return true;
  } catch (e) {
    report(e);
    return false;
  }
}

async function withBusy(id: number, work: () => Promise<unknown>): Promise<void> {
  if (busy.value.has(id)) return;
  busy.value = new Set([...busy.value, id]);
  try {
    await work();
  } catch (e) {
    report(e);
  } finally {
    const next = new Set(busy.value);
    next.delete(id);
    busy.value = next;
    await refreshStatus();
  }
}

const tabTitle = (task: ProjectTask) => t('tasks.tabTitle', { name: taskName(task) });

// Starts the task (or finds its run) and shows its terminal.
export function start(task: ProjectTask): Promise<void> {
  return withBusy(task.id, async () => {
    const running = runs.value.get(task.id)?.status === 'running';
    showView('terminals');
    await terminals.openTask(task.id, tabTitle(task), task.cwd || task.project_path, running);
  });
}

export function stop(task: ProjectTask): Promise<void> {
  return withBusy(task.id, () => tasksApi.stop(task.id));
}

// A restart keeps the task's tab: the tab shows the new run.
export function restart(task: ProjectTask): Promise<void> {
  return withBusy(task.id, async () => {
    const tab = terminals.taskTab(task.id);
    showView('terminals');
    if (tab) await terminals.restart(tab.key);
    else {
      await tasksApi.restart(task.id, 80, 24);
      await terminals.openTask(task.id, tabTitle(task), task.cwd || task.project_path, true);
    }
  });
}

// The task's terminal to the front: its tab, or the running task's terminal in a new tab.
export async function showTerminal(task: ProjectTask): Promise<void> {
  const tab = terminals.taskTab(task.id);
  if (tab) {
    showView('terminals');
    terminals.tabs.activate(tab.key);
    return;
  }
  if (runs.value.get(task.id)?.status === 'running') await start(task);
}

export async function remove(task: ProjectTask): Promise<void> {
  const running = runs.value.get(task.id)?.status === 'running';
  const question = running ? t('tasks.deleteRunningQuestion', { name: taskName(task) }) : t('tasks.deleteQuestion', { name: taskName(task) });
  if (!(await confirm(question, undefined, { okLabel: t('common.delete'), danger: true }))) return;
  await withBusy(task.id, () => tasksApi.remove(task.id));
  await load();
}

export async function removeAll(): Promise<void> {
  const dir = root.value;
  if (!dir || !list.value.length) return;
  if (!(await confirm(t('tasks.deleteAllQuestion', { count: list.value.length }), undefined, { okLabel: t('tasks.deleteAll'), danger: true }))) return;
  try {
    await tasksApi.removeAll(dir);
  } catch (e) {
    report(e);
  }
  await load();
}

export async function move(task: ProjectTask, step: -1 | 1): Promise<void> {
  try {
    for (const [id, order] of reorder(list.value, task.id, step)) await tasksApi.setOrder(id, order);
  } catch (e) {
    report(e);
  }
  await load();
}

// Ends whatever listens on the task's port, after the user agrees; the core never ends the
// application itself.
export async function freePort(port: number): Promise<void> {
  if (!(await confirm(t('tasks.freePortQuestion', { port }), undefined, { okLabel: t('tasks.freePort'), danger: true }))) return;
  try {
    const killed = await tasksApi.freePort(port);
    toast(killed > 0 ? t('tasks.portFreed', { port, count: killed }) : t('tasks.portNotFreed', { port }), killed > 0 ? 'info' : 'error');
  } catch (e) {
    report(e);
  }
  await refreshStatus();
}

export async function openOutputFolder(task: ProjectTask): Promise<void> {
  try {
    const dir = await tasksApi.artifactDir(task.id);
    await openPath(dir.path);
    if (!dir.found) toast(t('tasks.outputNotFound', { path: dir.path }));
  } catch (e) {
    report(e);
  }
}

// A task terminal that ends changes its task's state.
let endedRuns = 0;
terminals.tabs.onChange(() => {
  const ended = terminals.tabs.all().filter((tab) => tab.origin?.kind === 'task' && tab.exitCode !== null).length;
  if (ended !== endedRuns) {
    endedRuns = ended;
    if (tasks.value.state === 'ready') void refreshStatus();
  }
});

// While the area (or the pinned list) is shown its states follow runs started or ended elsewhere (the MCP host,
// a shell typed "exit" in), and ports a server took after its start.
const POLL_MS = 3000;
const shown = () => activeView.value === 'tasks' || (activeView.value === 'terminals' && panel.value.pinned && !panel.value.folded);
setInterval(() => {
  if (shown() && tasks.value.state === 'ready' && document.visibilityState === 'visible') void refreshStatus();
}, POLL_MS);
