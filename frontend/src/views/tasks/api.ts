// The project task commands the tasks area calls, with their reply types.
import { invoke } from '../../ipc/invoke';

export interface ProjectTask {
  id: number;
  project_path: string;
  name: string;
  command: string;
  cwd: string | null;
  env: Record<string, string> | null;
  port_hint: number | null;
  display_order: number;
  source: string | null;
  created_at: string;
  updated_at: string;
}

export interface TaskCandidate {
  name: string;
  command: string;
  port_hint: number | null;
  source: string;
}

export type RunStatus = 'running' | 'exited' | 'crashed' | 'idle';

export interface TaskRuntimeStatus {
  task_id: number;
  project_path: string;
  status: RunStatus;
  pty_pid: number | null;
  started_at: string | null;
  exit_code: number | null;
  exited_at: string | null;
}

export interface ProjectTaskUiState {
  project_path: string;
  is_folded: boolean;
  is_pinned: boolean;
}

export interface TaskFields {
  name: string;
  command: string;
  cwd: string | null;
  env: Record<string, string>;
  port_hint: number | null;
}

export const tasksApi = {
  list: (projectPath: string): Promise<ProjectTask[]> => invoke('list_project_tasks', { projectPath }),
  scan: (projectPath: string) => invoke<TaskCandidate[]>('scan_project_tasks', { projectPath }),
  addBatch: (projectPath: string, candidates: TaskCandidate[]) =>
    invoke<ProjectTask[]>('create_project_tasks_batch', { projectPath, candidates }),
  create: (projectPath: string, f: TaskFields) =>
    invoke<ProjectTask>('create_project_task', { input: { project_path: projectPath, ...f, source: 'manual' } }),
  update: (id: number, f: TaskFields) =>
    invoke<null>('update_project_task', { id, input: { ...f, cwd: f.cwd ?? '', port_hint: f.port_hint ?? undefined } }),
  remove: (id: number) => invoke<null>('delete_project_task', { id }),
  removeAll: (projectPath: string) => invoke<null>('delete_all_project_tasks', { projectPath }),
  setOrder: (id: number, display_order: number) => invoke<null>('update_project_task', { id, input: { display_order } }),
  uiState: (projectPath: string) => invoke<ProjectTaskUiState>('get_project_task_ui_state', { projectPath }),
  setUiState: (projectPath: string, isFolded: boolean, isPinned: boolean) =>
    invoke<null>('set_project_task_ui_state', { projectPath, isFolded, isPinned }),
  status: () => invoke<TaskRuntimeStatus[]>('get_project_tasks_runtime_status'),
  start: (taskId: number, cols: number, rows: number) => invoke<number>('start_project_task', { taskId, cols, rows }),
  stop: (taskId: number) => invoke<null>('stop_project_task', { taskId }),
  restart: (taskId: number, cols: number, rows: number) => invoke<number>('restart_project_task', { taskId, cols, rows }),
  artifactDir: (taskId: number) => invoke<{ path: string; found: boolean }>('resolve_task_artifact_dir', { taskId }),
  portListening: (port: number) => invoke<boolean>('check_port_listening', { port }),
  freePort: (port: number) => invoke<number>('stop_port_process', { port }),
};
