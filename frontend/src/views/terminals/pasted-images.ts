// Pictures pasted into a terminal are owner-only copies the core saved for the agent to read.
// They are removed once the terminal they went to is closed, or is gone after a reload.
import { report } from '../../app/toasts';
import { invoke } from '../../ipc/invoke';
import { isRecord, loadJson, saveJson } from '../../kit/persisted';

const KEY = 'tarnlex.pastedImages';

// By terminal session id, the pictures pasted there.
type Saved = Record<string, string[]>;

function load(): Saved {
  return (loadJson(KEY, isRecord) as Saved | null) ?? {};
}

function store(saved: Saved): void {
  saveJson(KEY, Object.keys(saved).length ? saved : null);
}

export function rememberPasted(sessionId: string, path: string): void {
  const saved = load();
  const list = saved[sessionId] ?? [];
  if (!list.includes(path)) saved[sessionId] = [...list, path];
  store(saved);
}

// The sessions whose pictures go: the ones named, or every one not in `live`.
export function sessionsToRelease(saved: Saved, pick: { ended: readonly string[] } | { live: ReadonlySet<string> }): string[] {
  const ids = Object.keys(saved);
  return 'ended' in pick ? ids.filter((id) => pick.ended.includes(id)) : ids.filter((id) => !pick.live.has(id));
}

export async function releasePasted(pick: { ended: readonly string[] } | { live: ReadonlySet<string> }): Promise<void> {
  const saved = load();
  const ids = sessionsToRelease(saved, pick);
  const paths = ids.flatMap((id) => saved[id] ?? []);
  if (!paths.length) return;
  try {
    await invoke('cleanup_clipboard_images', { filePaths: paths });
    // Pasted meanwhile into another terminal stays; only what was released is forgotten.
    const now = load();
    for (const id of ids) delete now[id];
    store(now);
  } catch (e) {
    report(e);
  }
}
