// The project folder new terminals start in, one per workspace and kept across reloads: a remote
// host's folder is a path there, never this machine's next terminal's folder.
import { effect, signal } from '@preact/signals';

import { isRemote, workspace } from '../../app/workspace';
import { expandFolder, homeDir } from '../../kit/folder';
import { hosts } from '../remote/store';

// This machine's folder keeps the key it always had; a host's is beside it.
const keyOf = (ws: string) => (isRemote(ws) ? `tarnlex.projectPath.${ws}` : 'tarnlex.projectPath');

export const projectPath = signal(localStorage.getItem(keyOf(workspace.peek())) ?? '');

let shown = workspace.peek();
effect(() => {
  const ws = workspace.value;
  if (ws === shown) return;
  shown = ws;
  projectPath.value = localStorage.getItem(keyOf(ws)) ?? '';
});
effect(() => localStorage.setItem(keyOf(shown), projectPath.value));

// The home "~" names in the workspace: this machine's, or the host's as its connection found it
// (none before: the text is kept as typed rather than given this machine's home).
export function workspaceHome(ws = workspace.peek()): string | null {
  if (!isRemote(ws)) return homeDir.value;
  return hosts.peek().find((h) => `remote:${h.id}` === ws)?.remote_home_dir ?? null;
}

// Kept as a folder: "~/proj" as typed becomes the folder it names in the workspace.
export function setProjectPath(typed: string): void {
  projectPath.value = expandFolder(typed, workspaceHome());
}
