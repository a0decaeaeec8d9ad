// The project folder new terminals start in, kept across reloads.
import { expandFolder } from '../../kit/folder';
import { persistedSignal } from '../../kit/persisted';

export const projectPath = persistedSignal('tarnlex.projectPath', '', (_s): _s is string => true);

// Kept as a folder: "~/proj" as typed becomes the folder it names.
export function setProjectPath(typed: string): void {
  projectPath.value = expandFolder(typed);
}
