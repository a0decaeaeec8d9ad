// The queue as the app-server lists it: each entry's id and the text of its input, and the new
// order the app-server is sent when one entry moves.
import { dataOf } from './model';

export interface Queued {
  id: string;
  text: string;
}

export function queueOf(result: unknown): Queued[] {
  return dataOf(result).flatMap((q) => {
    const r = (q ?? {}) as { id?: unknown; input?: unknown };
    if (typeof r.id !== 'string' || !r.id) return [];
    const input = Array.isArray(r.input) ? (r.input as { type?: unknown; text?: unknown }[]) : [];
    const text = input.filter((i) => i?.type === 'text' && typeof i.text === 'string').map((i) => i.text as string).join('\n');
    return [{ id: r.id, text }];
  });
}

// The order after moving one entry by `by` places (kept inside the list).
export function moved(list: Queued[], id: string, by: number): string[] {
  const ids = list.map((q) => q.id);
  const from = ids.indexOf(id);
  if (from < 0) return ids;
  const to = Math.max(0, Math.min(ids.length - 1, from + by));
  ids.splice(to, 0, ...ids.splice(from, 1));
  return ids;
}
