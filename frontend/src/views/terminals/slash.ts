// The project's slash commands as the active terminal's tool sees them, without the DOM: the
// ones a typed text completes, and what choosing one types.

import type { Reply } from '../../ipc/invoke';

export type ProjectCommand = Reply<'ProjectCommand'>;

// Names starting with the text first, then names or descriptions holding it; a leading "/" is
// the user's own.
export function completeCommands(list: readonly ProjectCommand[], typed: string): ProjectCommand[] {
  const q = typed.trim().replace(/^\//, '').toLowerCase();
  if (!q) return [...list];
  const starts = list.filter((c) => c.name.toLowerCase().startsWith(q));
  const holds = list.filter((c) => !starts.includes(c) && (c.name.toLowerCase().includes(q) || c.description.toLowerCase().includes(q)));
  return [...starts, ...holds];
}

// A command that takes arguments leaves the cursor after a space for them.
export function commandText(c: ProjectCommand): string {
  return c.takes_args ? `/${c.name} ` : `/${c.name}`;
}
