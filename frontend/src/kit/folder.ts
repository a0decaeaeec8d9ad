// Folders as people type them: "~", "~/proj", "$HOME/proj" and "${HOME}/proj" name folders of
// the home folder in every folder field, and each field offers the desktop's folder chooser.
// Callers pass what the user typed through expandFolder when they use it. Files the application
// writes for the user (exports) are placed with the desktop's save chooser.
import { signal } from '@preact/signals';

import { invoke } from '../ipc/invoke';

export const homeDir = signal<string | null>(null);

export async function loadHomeDir(): Promise<void> {
  homeDir.value = await invoke('get_home_dir');
}

// The typed text with a leading home reference replaced; anything else as typed, trimmed.
export function expandFolder(text: string, home: string | null = homeDir.value): string {
  const typed = text.trim();
  if (!home) return typed;
  const m = /^(~|\$HOME|\$\{HOME\})(?=\/|$)/.exec(typed);
  if (!m) return typed;
  return home.replace(/\/+$/, '') + typed.slice(m[0].length) || '/';
}

// The desktop's chooser over this window: the folder picked, or null when cancelled.
export function chooseFolder(title: string, start: string): Promise<string | null> {
  const from = expandFolder(start);
  return invoke('pick_folder', { title, start: from || homeDir.value });
}

// The desktop's save chooser over this window, filled with the suggested path: the path picked, or
// null when cancelled.
export function chooseSavePath(title: string, suggested: string): Promise<string | null> {
  return invoke('pick_save_path', { title, suggested });
}
