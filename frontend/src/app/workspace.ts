// The global workspace: this machine ("local") or a remote host ("remote:<host>"). Views that
// work on files, sessions, git or configuration read `workspace`.
import { signal } from '@preact/signals';

import { invoke, type Reply } from '../ipc/invoke';
import { persistedSignal } from '../kit/persisted';

export type WorkspaceInfo = Reply<'Workspace'>;

const KEY = 'tarnlex.workspace';
export const workspace = persistedSignal<string>(KEY, 'local');
// This machine, as the core lists it before any remote host.
const LOCAL: WorkspaceInfo = { id: 'local', display_name: 'Local', kind: 'local', remote_host_id: null, status: 'local' };
export const workspaces = signal<WorkspaceInfo[]>([LOCAL]);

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
  const list = await invoke('list_workspaces');
  workspaces.value = list.length ? list : [LOCAL];
  if (!workspaces.value.some((w) => w.id === workspace.value)) setWorkspace('local');
}
