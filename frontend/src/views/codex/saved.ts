// The threads Codex keeps on disk (earlier runs among them), marked when the app-server has one
// loaded now.
import { signal } from '@preact/signals';

import { report } from '../../app/toasts';
import { invoke } from '../../ipc/invoke';
import { dataOf } from './model';

export interface SavedThread {
  id: string;
  preview: string;
  cwd: string;
  // Unix seconds of the last change, null when not told.
  updatedAt: number | null;
  loaded: boolean;
}

export const savedThreads = signal<SavedThread[] | null>(null);

type Obj = Record<string, unknown>;
const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function savedOf(list: unknown, loaded: unknown): SavedThread[] {
  const live = new Set(dataOf(loaded).filter((id): id is string => typeof id === 'string'));
  return dataOf(list).flatMap((raw) => {
    const th = (raw ?? {}) as Obj;
    const id = str(th.id);
    if (!id) return [];
    return [{ id, preview: str(th.preview), cwd: str(th.cwd), updatedAt: typeof th.updatedAt === 'number' ? th.updatedAt : null, loaded: live.has(id) }];
  });
}

export async function loadSaved(): Promise<void> {
  try {
    const [list, loaded] = await Promise.all([invoke('codex_thread_list', {}), invoke('codex_thread_loaded_list', {})]);
    savedThreads.value = savedOf(list, loaded);
  } catch (e) {
    report(e);
  }
}
