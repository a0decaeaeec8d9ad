// The terminal and tool commands the terminals area calls, with their reply types.
import { invoke, invokeBytes, type Reply } from '../../ipc/invoke';
import type { Records } from '../../ipc/records';
import { decodeSnapshot, type Snapshot } from './snapshot';

export type SpawnOptions = Records['SpawnOptions'];

// The tool records the core answers, typed from their field lists.
export type ModelInfo = Reply<'ModelInfo'>;
export type ToolDetectionResult = Reply<'ToolDetectionResult'>;
export type ToolInfo = Reply<'ToolInfo'>;
export type SpawnConfig = Reply<'SpawnConfig'>;

export interface PtySpawn {
  file: string;
  args: string[];
  cols: number;
  rows: number;
  cwd?: string | null;
  env: Record<string, string>;
  sessionId?: string | null;
}

export const pty = {
  // TERM, COLORTERM and the repaired PATH (login shell's, Node version managers', ~/.local/bin):
  // a terminal finds what the user's own shell would.
  env: () => invoke('get_pty_env'),
  spawn: (p: PtySpawn) => invoke('pty_spawn', { ...p }),
  write: (pid: number, data: string) => invoke('pty_write', { pid, data }),
  // `fromOffset`: where a snapshot just drawn ends, so its output is neither repeated nor skipped.
  read: (pid: number, fromOffset?: number) => invokeBytes('pty_read', fromOffset === undefined ? { pid } : { pid, fromOffset }),
  resize: (pid: number, cols: number, rows: number) => invoke('pty_resize', { pid, cols, rows }),
  kill: (pid: number) => invoke('pty_kill', { pid }),
  exitStatus: (pid: number) => invoke('pty_exit_status', { pid }),
  listActive: () => invoke('pty_list_active'),
  // The PTY host's own copy of the screen, which a reload draws from; the in-process back end keeps none.
  resetScreen: (pid: number) => invoke('pty_reset_screen', { pid }),
  snapshot: async (pid: number, includeHistory = true): Promise<Snapshot> =>
    decodeSnapshot(await invokeBytes('pty_snapshot', { pid, includeHistory })),
};

// The desktop clipboard as the core reaches it (GTK): the page's own clipboard access is refused
// outside the browser's paste event. Text reads "" when there is none; a picture is saved by the
// core as an owner-only file.
export const clipboard = {
  readImage: () => invoke('read_clipboard_image'),
  readText: () => invoke('read_clipboard_text_for_paste'),
  writeText: (text: string) => invoke('write_clipboard_text', { text }),
  // X's other selection: what was selected last, pasted with the middle button.
  readSelection: () => invoke('read_primary_selection_text'),
  writeSelection: (text: string) => invoke('write_primary_selection_text', { text }),
};

// What a terminal tab reads, writes and sizes through: a terminal of the core on this machine, or
// one on a remote host (whose exit status is known only once its output ended).
export interface PtyIo {
  // Reads resume from an output offset after a snapshot, so nothing shows twice.
  read(pid: number, fromOffset?: number): Promise<Uint8Array>;
  write(pid: number, data: string): Promise<null>;
  resize(pid: number, cols: number, rows: number): Promise<null>;
  kill(pid: number): Promise<null>;
  exitStatus?(pid: number): Promise<number>;
  // After the end: the status the host gave, or none.
  endStatus?(pid: number): Promise<number | null>;
  // The core's copy of the screen, where it keeps one.
  snapshot?(pid: number): Promise<Snapshot>;
}

export const localIo: PtyIo = pty;

export const remoteIo: PtyIo = {
  read: (pid, fromOffset) => invokeBytes('remote_pty_read', fromOffset === undefined ? { pid } : { pid, fromOffset }),
  write: (pid, data) => invoke('remote_pty_write', { pid, data }),
  resize: (pid, cols, rows) => invoke('remote_pty_resize', { pid, cols, rows }),
  kill: (pid) => invoke('remote_pty_kill', { pid }),
  endStatus: (pid) => invoke('remote_pty_exit_status', { pid }),
};

export const remotePty = {
  // The core's remote terminals by the session each was started for; one whose program ended
  // stays until it is killed.
  listActive: () => invoke('remote_pty_list_active'),
  // The screen the core keeps of a remote terminal, after its end too.
  snapshot: async (pid: number): Promise<Snapshot> => decodeSnapshot(await invokeBytes('remote_pty_snapshot', { pid })),
  sessionExists: (hostId: string, sessionName: string) => invoke('check_remote_tmux_session_exists', { hostId, sessionName }),
  hostConnected: (hostId: string) => invoke('is_remote_host_connected', { hostId }),
};

export interface RemoteSpawn {
  hostId: string;
  command: string;
  cwd: string | null;
  tmuxSession: string | null;
}

export const tools = {
  detectCached: () => invoke('detect_all_tools_cached'),
  detect: () => invoke('detect_all_tools'),
  list: () => invoke('list_tools'),
  setEnabled: (toolId: string, enabled: boolean) => invoke('set_tool_enabled', { toolId, enabled }),
  customPath: (toolId: string) => invoke('get_tool_custom_path', { toolId }),
  setCustomPath: (toolId: string, customPath: string | null) => invoke('set_tool_custom_path', { toolId, customPath }),
  spawnConfig: (providerId: string, opts: SpawnOptions) => invoke('get_spawn_config', { providerId, opts }),
  proxyEnv: (toolId: string) => invoke('get_proxy_env', { toolId }),
  loginProxy: (toolId: string) => invoke('get_official_login_proxy', { toolId }),
  // What the active profile of this machine hands a tool through its environment, for the tools
  // whose profile is not (or not wholly) in their own files: Gemini CLI's key, OpenCode's key,
  // address and model, Pi's base URL.
  profileEnv: (toolId: string): Promise<Record<string, string>> => {
    const command = PROFILE_ENV[toolId];
    return command ? invoke(command) : Promise.resolve({});
  },
};

const PROFILE_ENV: Record<string, 'get_gemini_active_env' | 'get_opencode_active_env' | 'get_pi_active_profile_env'> = {
  gemini: 'get_gemini_active_env',
  opencode: 'get_opencode_active_env',
  pi: 'get_pi_active_profile_env',
};
