// The project folder new terminals start in, kept across reloads.
import { persistedSignal } from '../../kit/persisted';

export const projectPath = persistedSignal('tarnlex.projectPath', '', (_s): _s is string => true);

export function setProjectPath(path: string): void {
  projectPath.value = path;
}
