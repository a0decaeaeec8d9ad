// The global workspace: this machine ("local") or a remote host ("remote:<host>"). Views that
// work on files, sessions, git or configuration read `workspace`.
import { signal } from '@preact/signals';

import { invoke } from '../ipc/invoke';
import { persistedSignal } from '../kit/persisted';

export interface WorkspaceInfo {
  id: string;
  display_name?: string;
  kind?: string;
  status?: string;
}

const KEY = 'tarnlex.workspace';
export const workspace = persistedSignal<string>(KEY, 'local');
export const workspaces = signal<WorkspaceInfo[]>([{ id: 'local' }]);

export function setWorkspace(id: string): void {
  workspace.value = id;
}

export function isRemote(id = workspace.value): boolean {
  return id.startsWith('remote:');
}

// The workspace argument of a command: none for this machine.
export function workspaceArg(): string | null {
  return isRemote() ? workspace.value : null;
}

export async function loadWorkspaces(): Promise<void> {
  const list = await invoke<WorkspaceInfo[]>('list_workspaces');
  workspaces.value = list.length ? list : [{ id: 'local' }];
  if (!workspaces.value.some((w) => w.id === workspace.value)) setWorkspace('local');
}
