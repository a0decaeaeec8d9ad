// The project folder new terminals start in, kept across reloads.
import { signal } from '@preact/signals';

const KEY = 'tarnlex.projectPath';
export const projectPath = signal<string>(localStorage.getItem(KEY) ?? '');

export function setProjectPath(path: string): void {
  projectPath.value = path;
  localStorage.setItem(KEY, path);
}
