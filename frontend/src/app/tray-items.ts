// What the tray menu's lists show: the slots' items from the core's sessions and projects.
import type { Records } from '../ipc/records';

const SESSION_SLOTS = 5;
const PROJECT_SLOTS = 8;

// Sessions not in the trash, newest first; an untitled one is named by the menu itself.
export function traySessions(list: readonly { id: string; title: string | null; updated_at: string; deleted_at: string | null }[]): Records['RecentSessionMenuItem'][] {
  return list
    .filter((s) => s.deleted_at === null)
    .sort((a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0))
    .slice(0, SESSION_SLOTS)
    .map((s) => ({ id: s.id, title: s.title ?? '' }));
}

// Projects as the core lists them (last used first), each named by its folder.
export function trayProjects(list: readonly { path: string }[]): Records['RecentProjectMenuItem'][] {
  return list.slice(0, PROJECT_SLOTS).map((p) => ({ path: p.path, name: p.path.split(/[\\/]/).filter(Boolean).pop() ?? p.path }));
}

