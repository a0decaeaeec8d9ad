// The transcript viewer's store: one open session's messages on its active branch, its prompts
// and the files it changed (Claude Code), and where the view should scroll.
import { signal } from '@preact/signals';

import { workspaceArg } from '../../app/workspace';
import { invoke } from '../../ipc/invoke';
import type { Loadable } from '../../kit/States';
import type { SessionRow } from '../sessions/model';
import { fromChatHistory, fromCli, findMessages, type ChatHistoryMessage, type CliMessage, type ViewMessage } from './model';

export interface FileChanges {
  files: { file_path: string; edits: { old_string: string; new_string: string }[]; writes: { content: string }[] }[];
}

export const openRow = signal<SessionRow | null>(null);
export const messages = signal<Loadable<ViewMessage[]>>({ state: 'idle' });
export const prompts = signal<{ content: string; timestamp: string | null }[]>([]);
export const fileChanges = signal<FileChanges | null>(null);
export const scrollTarget = signal<{ index: number; seq: number } | null>(null);
export const findQuery = signal('');
export const findHits = signal<number[]>([]);
export const findAt = signal(0);
let seq = 0;
let generation = 0;

export function scrollToMessage(index: number): void {
  scrollTarget.value = { index, seq: ++seq };
}

export async function openTranscript(row: SessionRow, find?: string): Promise<void> {
  const gen = ++generation;
  openRow.value = row;
  messages.value = { state: 'loading' };
  prompts.value = [];
  fileChanges.value = null;
  findHits.value = [];
  findQuery.value = find ?? '';
  if (!row.cliId) {
    messages.value = { state: 'ready', value: [] };
    return;
  }
  try {
    let list: ViewMessage[];
    if (row.providerId === 'claude-code') {
      const args = { projectPath: row.projectPath, claudeSessionId: row.cliId, workspaceId: workspaceArg() };
      list = fromChatHistory(await invoke<ChatHistoryMessage[]>('read_chat_history_blocks', args));
      void invoke<{ content: string; timestamp: string | null }[]>('list_session_prompts', { projectPath: row.projectPath, sessionId: row.cliId, limit: 500 })
        .then((p) => gen === generation && (prompts.value = p))
        .catch(() => undefined);
      void invoke<FileChanges>('get_session_file_changes', { projectPath: row.projectPath, claudeSessionId: row.cliId })
        .then((c) => gen === generation && (fileChanges.value = c))
        .catch(() => undefined);
    } else {
      list = fromCli(await invoke<CliMessage[]>('read_provider_messages', { providerId: row.providerId, sessionRef: row.cliId, projectPath: row.projectPath }));
    }
    if (gen !== generation) return;
    messages.value = { state: 'ready', value: list };
    if (find) runFind(find);
  } catch (e) {
    if (gen === generation) messages.value = { state: 'error', text: e instanceof Error ? e.message : String(e) };
  }
}

export function runFind(query: string): void {
  findQuery.value = query;
  const m = messages.value;
  findHits.value = m.state === 'ready' ? findMessages(m.value, query) : [];
  findAt.value = 0;
  if (findHits.value.length) scrollToMessage(findHits.value[0]);
}

export function stepFind(step: 1 | -1): void {
  const hits = findHits.value;
  if (!hits.length) return;
  findAt.value = (findAt.value + step + hits.length) % hits.length;
  scrollToMessage(hits[findAt.value]);
}

export function closeTranscript(): void {
  generation++;
  openRow.value = null;
  messages.value = { state: 'idle' };
}
