// Files for the composer's `@`: one fuzzy search session on the app-server per mention, started
// on its first query, told each new query, stopped when the mention ends. The matches come back
// as `fuzzyFileSearch/sessionUpdated` notifications of the whole connection.
import { signal } from '@preact/signals';

import { report } from '../../app/toasts';
import { invoke, listen } from '../../ipc/invoke';
import type { BatchItem } from './model';

export interface SearchMatches {
  sessionId: string;
  query: string;
  paths: string[];
}

// The latest matches of any session; a composer shows them only for its own session and query.
export const matches = signal<SearchMatches | null>(null);

// A list longer than this is no help to pick from.
const SHOWN = 12;

export function matchesOf(params: Record<string, unknown> | null): SearchMatches | null {
  const { sessionId, query, files } = (params ?? {}) as { sessionId?: unknown; query?: unknown; files?: unknown };
  if (typeof sessionId !== 'string' || typeof query !== 'string' || !Array.isArray(files)) return null;
  const paths = files
    .map((f) => (f as { path?: unknown } | null)?.path)
    .filter((p): p is string => typeof p === 'string' && p !== '')
    .slice(0, SHOWN);
  return { sessionId, query, paths };
}

listen<{ items: BatchItem[] }>('codex-appserver:batch', (b) => {
  for (const item of b.items)
    if (item.type === 'notification' && item.method === 'fuzzyFileSearch/sessionUpdated') {
      const m = matchesOf(item.params);
      if (m) matches.value = m;
    }
});

let made = 0;

export interface FileSearch {
  id: string;
  query: (text: string) => Promise<void>;
  stop: () => Promise<void>;
}

export function fileSearch(roots: string[]): FileSearch {
  const id = `tarnlex-files-${Date.now().toString(36)}-${++made}`;
  let started: Promise<boolean> | null = null;
  return {
    id,
    async query(text) {
      started ??= invoke('codex_fuzzy_search_start', { searchSessionId: id, roots }).then(
        () => true,
        (e) => {
          report(e);
          return false;
        },
      );
      if (await started) await invoke('codex_fuzzy_search_update', { searchSessionId: id, query: text }).catch(report);
    },
    async stop() {
      const was = started;
      started = null;
      if (was && (await was)) await invoke('codex_fuzzy_search_stop', { searchSessionId: id }).catch(report);
    },
  };
}
