// The tasks area's logic without the DOM: the state a task shows, which scan proposals are new,
// and the edit form's fields read back into a task.
import { coreText } from '../../ipc/core-texts';
import type { ProjectTask, RunStatus, TaskCandidate, TaskFields } from './api';

// What a task's row shows: how its last run stands, or that something else holds its port.
export type TaskState = RunStatus | 'portBusy';

const RUN_STATUSES: readonly string[] = ['running', 'exited', 'crashed', 'idle'] satisfies RunStatus[];
function isRunStatus(run: string | undefined): run is RunStatus {
  return run !== undefined && RUN_STATUSES.includes(run);
}

// The core sends the run status as text; one it does not name here counts as idle.
export function taskState(run: string | undefined, portListening: boolean | undefined): TaskState {
  const status = isRunStatus(run) ? run : 'idle';
  return status !== 'running' && portListening === true ? 'portBusy' : status;
}

// A proposal whose command the project already has would only find that task again.
export function isAdded(candidate: TaskCandidate, tasks: readonly ProjectTask[]): boolean {
  const command = candidate.command.trim();
  return tasks.some((task) => task.command.trim() === command);
}

// Moving a task one place up (-1) or down (1): the orders to write, as [task id, order] for the
// tasks whose place in the list changes. Orders become the list's positions, so equal or
// scattered orders of older rows still move as shown.
export function reorder(tasks: readonly ProjectTask[], id: number, step: -1 | 1): [number, number][] {
  const i = tasks.findIndex((task) => task.id === id);
  const j = i + step;
  if (i < 0 || j < 0 || j >= tasks.length) return [];
  const moved = [...tasks];
  [moved[i], moved[j]] = [moved[j], moved[i]];
  return moved.flatMap((task, place): [number, number][] => (task.display_order === place ? [] : [[task.id, place]]));
}

// A task terminal's session id names its task: "project-task:<id>:<run>".
export function taskIdOfSession(sessionId: string | null | undefined): number | null {
  const m = /^project-task:(\d+):\d+$/.exec(sessionId ?? '');
  return m ? Number(m[1]) : null;
}

// A name the project scan gave stays stored as the core said it (the scan and the task's kind go by
// it); the page shows it in its language.
export function taskName(task: { name: string }): string {
  return coreText(task.name);
}

// The form as typed: every field text.
export interface TaskDraft {
  name: string;
  command: string;
  cwd: string;
  port: string;
  env: string;
}

export type DraftErrors = Partial<Record<keyof TaskDraft, string>>;

export function draftOf(task: ProjectTask | null): TaskDraft {
  if (!task) return { name: '', command: '', cwd: '', port: '', env: '' };
  return {
    name: taskName(task),
    command: task.command,
    cwd: task.cwd ?? '',
    port: task.port_hint === null ? '' : String(task.port_hint),
    env: envText(task.env ?? {}),
  };
}

export function envText(env: Record<string, string>): string {
  return Object.entries(env)
    .map(([k, v]) => `${k}=${v}`)
    .join('\n');
}

const ENV_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;

// "NAME=value" a line; blank lines are skipped. The error names the first bad line.
export function parseEnv(text: string): { env: Record<string, string> } | { line: number } {
  const env: Record<string, string> = {};
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].replace(/\r$/, '');
    if (!line.trim()) continue;
    const eq = line.indexOf('=');
    const name = eq < 0 ? '' : line.slice(0, eq).trim();
    if (!ENV_NAME.test(name)) return { line: i + 1 };
    env[name] = line.slice(eq + 1);
  }
  return { env };
}

// An empty text is no port; anything else must be a whole number 1..65535.
export function parsePort(text: string): number | null | undefined {
  const s = text.trim();
  if (!s) return null;
  if (!/^\d+$/.test(s)) return undefined;
  const n = Number(s);
  return n >= 1 && n <= 65535 ? n : undefined;
}

export type Messages = { required: string; port: string; envLine: (line: number) => string };

// The fields to save, or the errors to show under the form's fields. A name left as shown is
// saved as it was stored.
export function readDraft(
  d: TaskDraft,
  msg: Messages,
  task: ProjectTask | null,
): { fields: TaskFields } | { errors: DraftErrors } {
  const errors: DraftErrors = {};
  if (!d.name.trim()) errors.name = msg.required;
  if (!d.command.trim()) errors.command = msg.required;
  const port = parsePort(d.port);
  if (port === undefined) errors.port = msg.port;
  const env = parseEnv(d.env);
  if ('line' in env) errors.env = msg.envLine(env.line);
  if (Object.keys(errors).length || port === undefined || 'line' in env) return { errors };
  const name = task && d.name.trim() === taskName(task) ? task.name : d.name.trim();
  return {
    fields: { name, command: d.command.trim(), cwd: d.cwd.trim() || null, env: env.env, port_hint: port },
  };
}
