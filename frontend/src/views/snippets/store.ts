// Snippets: the list, create, edit, delete, and the use count of an insert.
import { signal } from '@preact/signals';

import { report } from '../../app/toasts';
import { invoke, listen } from '../../ipc/invoke';

export interface Snippet {
  id: string;
  title: string;
  content: string;
  category?: string | null;
  use_count?: number;
  // Saved by an agent through the MCP tools: shown to the person before its first insert.
  from_agent?: boolean;
}

export const snippets = signal<Snippet[]>([]);

export async function loadSnippets(): Promise<void> {
  snippets.value = await invoke('list_snippets');
}

// An agent saved one through the MCP tools.
listen('snippets:changed', () => void loadSnippets().catch(report));

export async function saveSnippet(id: string | null, input: { title: string; content: string; category: string | null }): Promise<void> {
  if (id) await invoke('update_snippet', { id, input });
  else await invoke('create_snippet', { input });
  await loadSnippets();
}

export async function deleteSnippet(id: string): Promise<void> {
  await invoke('delete_snippet', { id });
  await loadSnippets();
}

export async function countUse(id: string): Promise<void> {
  await invoke('increment_snippet_use', { id });
  await loadSnippets();
}
