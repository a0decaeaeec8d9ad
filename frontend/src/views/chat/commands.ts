// The slash commands a chat's Claude Code offers (its own and the project's), asked of the running
// child once per chat when the user first types `/` at the start of a message.
import { signal } from '@preact/signals';

import { report } from '../../app/toasts';
import { invoke } from '../../ipc/invoke';

export interface SlashCommand {
  name: string;
  description: string;
  argumentHint: string;
}

// Commands by chat; absent until asked.
export const commands = signal<Record<string, SlashCommand[]>>({});
const asked = new Set<string>();

export function commandsOf(result: unknown): SlashCommand[] {
  const list = (result as { commands?: unknown } | null)?.commands;
  if (!Array.isArray(list)) return [];
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  return list.flatMap((c) => {
    const r = (c ?? {}) as Record<string, unknown>;
    const name = text(r.name).replace(/^\//, '');
    return name ? [{ name, description: text(r.description), argumentHint: text(r.argumentHint) }] : [];
  });
}

// The word after a `/` that begins the message, while the caret is still in it; null otherwise.
export function slashQuery(text: string): string | null {
  const m = /^\/(\S*)$/.exec(text);
  return m ? m[1] : null;
}

// The commands whose name begins with the query, then those that hold it.
export function matching(list: SlashCommand[], query: string): SlashCommand[] {
  const q = query.toLowerCase();
  const starts = list.filter((c) => c.name.toLowerCase().startsWith(q));
  return [...starts, ...list.filter((c) => !starts.includes(c) && c.name.toLowerCase().includes(q))];
}

export async function loadCommands(key: string): Promise<void> {
  if (asked.has(key)) return;
  asked.add(key);
  try {
    commands.value = { ...commands.value, [key]: commandsOf(await invoke('claude_chat_list_commands', { sessionKey: key })) };
  } catch (e) {
    // Asked again on the next `/` (the chat may have been asleep).
    asked.delete(key);
    report(e);
  }
}
