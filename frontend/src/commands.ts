// Typed calls of the commands the workbench uses; names and argument keys are the core's.
import type { Bridge } from './ipc';
import { decodeSnapshot, type Snapshot } from './snapshot';

export interface ModelInfo {
  id: string;
  name: string;
  is_default: boolean;
}

export interface ToolDetectionResult {
  id: string;
  display_name: string;
  executable: string;
  version: string | null;
  is_installed: boolean;
  install_hint: string;
  models: ModelInfo[];
  default_model: string;
}

export interface ToolInfo {
  id: string;
  display_name: string;
  executable: string;
  version: string | null;
  is_installed: boolean;
  is_enabled: boolean;
}

export type SpawnMode = 'new' | 'resume' | 'with_prompt';

export interface SpawnOptions {
  project_path: string;
  mode: SpawnMode;
  model?: string | null;
  resume_session_id?: string | null;
  initial_prompt?: string | null;
  env_overrides?: Record<string, string>;
}

export interface SpawnConfig {
  command: string;
  args: string[];
  env: Record<string, string>;
  cwd: string;
}

export interface Snippet {
  id: string;
  title: string;
  content: string;
  category?: string | null;
  use_count?: number;
  [key: string]: unknown;
}

export interface PtySpawn {
  file: string;
  args: string[];
  cols: number;
  rows: number;
  cwd?: string | null;
  env: Record<string, string>;
  sessionId?: string | null;
}

export function commands(bridge: Bridge) {
  const { invoke, invokeBytes } = bridge;
  return {
    appName: () => invoke<string>('plugin:app|name'),
    appVersion: () => invoke<string>('plugin:app|version'),
    exitApp: (code: number) => invoke<null>('plugin:process|exit', { code }),
    instanceId: () => invoke<number | null>('get_instance_id'),

    detectAllToolsCached: () => invoke<ToolDetectionResult[]>('detect_all_tools_cached'),
    detectAllTools: () => invoke<ToolDetectionResult[]>('detect_all_tools'),
    listTools: () => invoke<ToolInfo[]>('list_tools'),
    setToolEnabled: (toolId: string, enabled: boolean) => invoke<null>('set_tool_enabled', { toolId, enabled }),
    getToolCustomPath: (toolId: string) => invoke<string | null>('get_tool_custom_path', { toolId }),
    setToolCustomPath: (toolId: string, customPath: string | null) =>
      invoke<null>('set_tool_custom_path', { toolId, customPath }),
    providerModels: (providerId: string) => invoke<ModelInfo[]>('get_provider_models', { providerId }),
    spawnConfig: (providerId: string, opts: SpawnOptions) =>
      invoke<SpawnConfig>('get_spawn_config', { providerId, opts }),

    ptySpawn: (p: PtySpawn) => invoke<number>('pty_spawn', { ...p }),
    ptyWrite: (pid: number, data: string) => invoke<null>('pty_write', { pid, data }),
    ptyRead: (pid: number) => invokeBytes('pty_read', { pid }),
    ptyResize: (pid: number, cols: number, rows: number) => invoke<null>('pty_resize', { pid, cols, rows }),
    ptyKill: (pid: number) => invoke<null>('pty_kill', { pid }),
    ptyRestart: (pid: number) => invoke<number>('pty_restart', { pid }),
    ptyExitStatus: (pid: number) => invoke<number>('pty_exit_status', { pid }),
    ptyListActive: () => invoke<[number, string | null][]>('pty_list_active'),
    ptySnapshot: async (pid: number, includeHistory = true): Promise<Snapshot> =>
      decodeSnapshot(await invokeBytes('pty_snapshot', { pid, includeHistory })),

    listSnippets: () => invoke<Snippet[]>('list_snippets'),
    createSnippet: (input: { title: string; content: string; category?: string | null }) =>
      invoke<Snippet>('create_snippet', { input }),
    updateSnippet: (id: string, input: { title?: string; content?: string; category?: string | null }) =>
      invoke<null>('update_snippet', { id, input }),
    deleteSnippet: (id: string) => invoke<null>('delete_snippet', { id }),
    useSnippet: (id: string) => invoke<null>('increment_snippet_use', { id }),

    allSettings: () => invoke<Record<string, string>>('get_all_settings'),
    setSetting: (key: string, value: string) => invoke<null>('set_setting', { key, value }),
    gpuDisabled: () => invoke<boolean>('get_gpu_acceleration_disabled'),
    setGpuDisabled: (disabled: boolean) => invoke<null>('set_gpu_acceleration_disabled', { disabled }),
  };
}

export type Commands = ReturnType<typeof commands>;
