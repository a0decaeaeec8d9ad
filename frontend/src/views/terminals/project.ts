// The project folder new terminals start in, kept across reloads.
import { signal } from '@preact/signals';

import { expandFolder } from '../../kit/folder';

const KEY = 'tarnlex.projectPath';
export const projectPath = signal<string>(localStorage.getItem(KEY) ?? '');

// Kept as a folder: "~/proj" as typed becomes the folder it names.
export function setProjectPath(typed: string): void {
  const path = expandFolder(typed);
  projectPath.value = path;
  localStorage.setItem(KEY, path);
}
