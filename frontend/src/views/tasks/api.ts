// The project task commands the tasks area calls, with their reply types.
import { invoke, type Reply } from '../../ipc/invoke';

export type ProjectTask = Reply<'ProjectTask'>;

export type TaskCandidate = Reply<'TaskCandidate'>;

export type RunStatus = 'running' | 'exited' | 'crashed' | 'idle';

export type TaskRuntimeStatus = Reply<'TaskRuntimeStatus'>;

export type ProjectTaskUiState = Reply<'ProjectTaskUiState'>;

export interface TaskFields {
  name: string;
  command: string;
  cwd: string | null;
  env: Record<string, string>;
  port_hint: number | null;
}

// What the scanned folder is to Maven: the proposals' goals run with the wrapper or the mvn found.
export type MavenInfo = Reply<'MavenProjectInfo'>;

export const tasksApi = {
  list: (projectPath: string): Promise<ProjectTask[]> => invoke('list_project_tasks', { projectPath }),
  listAll: (): Promise<ProjectTask[]> => invoke('list_all_project_tasks'),
  scan: (projectPath: string) => invoke('scan_project_tasks', { projectPath }),
  maven: (projectPath: string) => invoke('detect_maven_project', { projectPath }),
  addBatch: (projectPath: string, candidates: TaskCandidate[]) =>
    invoke('create_project_tasks_batch', { projectPath, candidates }),
  create: (projectPath: string, f: TaskFields) =>
    invoke('create_project_task', { input: { project_path: projectPath, ...f, source: 'manual' } }),
  update: (id: number, f: TaskFields) =>
    invoke('update_project_task', { id, input: { ...f, cwd: f.cwd ?? '', port_hint: f.port_hint ?? undefined } }),
  remove: (id: number) => invoke('delete_project_task', { id }),
  removeAll: (projectPath: string) => invoke('delete_all_project_tasks', { projectPath }),
  setOrder: (id: number, display_order: number) => invoke('update_project_task', { id, input: { display_order } }),
  uiState: (projectPath: string) => invoke('get_project_task_ui_state', { projectPath }),
  setUiState: (projectPath: string, isFolded: boolean, isPinned: boolean) =>
    invoke('set_project_task_ui_state', { projectPath, isFolded, isPinned }),
  status: () => invoke('get_project_tasks_runtime_status'),
  start: (taskId: number, cols: number, rows: number) => invoke('start_project_task', { taskId, cols, rows }),
  stop: (taskId: number) => invoke('stop_project_task', { taskId }),
  restart: (taskId: number, cols: number, rows: number) => invoke('restart_project_task', { taskId, cols, rows }),
  artifactDir: (taskId: number) => invoke('resolve_task_artifact_dir', { taskId }),
  portListening: (port: number) => invoke('check_port_listening', { port }),
  freePort: (port: number) => invoke('stop_port_process', { port }),
};
