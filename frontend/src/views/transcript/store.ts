// The transcript viewer's store: one open session, held open in the core and read a page at a
// time (its message count, /clear marks and the pages in view), its prompts and the files it
// changed (Claude Code), find, and where the view should scroll.
import { signal } from '@preact/signals';

import { errorText, report } from '../../app/toasts';
import { workspaceArg } from '../../app/workspace';
import { invoke, type Reply } from '../../ipc/invoke';
import type { Loadable } from '../../kit/States';
import type { SessionRow } from '../sessions/model';
import { fromChatHistory, type ViewMessage } from './model';
import { PagedMessages } from './pages';

export type FileChanges = Reply<'SessionFileChanges'>;
// The core's answer on opening: the handle pages are asked with.
type Outline = Reply<'TranscriptOutline'>;


export interface OpenTranscript {
  total: number;
  clears: number[];
  paged: PagedMessages<ViewMessage>;
}

export const openRow = signal<SessionRow | null>(null);
export const transcript = signal<Loadable<OpenTranscript>>({ state: 'idle' });
// Bumped when a page arrives, so the rows in view are drawn again.
export const pagesArrived = signal(0);
export const prompts = signal<Reply<'SessionMessage'>[]>([]);
export const fileChanges = signal<FileChanges | null>(null);
export const scrollTarget = signal<{ index: number; seq: number } | null>(null);
export const findQuery = signal('');
export const findHits = signal<number[]>([]);
export const findAt = signal(0);
let seq = 0;
let generation = 0;
let handle: number | null = null;

export function scrollToMessage(index: number): void {
  scrollTarget.value = { index, seq: ++seq };
}

function letGo(): void {
  const t = transcript.value;
  if (t.state === 'ready') t.value.paged.dispose();
  // Letting go only frees the core's reader; a handle it already dropped leaves nothing to free.
  if (handle !== null) void invoke('close_transcript', { handle }).catch(() => undefined);
  handle = null;
}

function openOutline(row: SessionRow): Promise<Outline> {
  if (row.providerId !== 'claude-code')
    return invoke('open_provider_transcript', { providerId: row.providerId, sessionRef: row.cliId!, projectPath: row.projectPath });
  return invoke('open_chat_history', { projectPath: row.projectPath, claudeSessionId: row.cliId!, workspaceId: workspaceArg() });
}

// Claude Code's prompt list and changed files read the whole transcript again: asked for once
// the first page is drawn, so they never hold up the first screen.
function loadSideLists(row: SessionRow, gen: number): void {
  if (row.providerId !== 'claude-code') return;
  // The two side lists are extras beside the transcript: when they cannot be read their panels stay
  // empty, and the transcript itself still shows.
  void invoke('list_session_prompts', { projectPath: row.projectPath, sessionId: row.cliId!, limit: 500 })
    .then((p) => gen === generation && (prompts.value = p))
    .catch(() => undefined);
  void invoke('get_session_file_changes', { projectPath: row.projectPath, claudeSessionId: row.cliId! })
    .then((c) => gen === generation && (fileChanges.value = c))
    .catch(() => undefined);
}

export async function openTranscript(row: SessionRow, find?: string): Promise<void> {
  letGo();
  const gen = ++generation;
  openRow.value = row;
  transcript.value = { state: 'loading' };
  prompts.value = [];
  fileChanges.value = null;
  findHits.value = [];
  findQuery.value = find ?? '';
  if (!row.cliId) {
    transcript.value = { state: 'ready', value: { total: 0, clears: [], paged: new PagedMessages(0, async () => [], () => undefined, () => undefined) } };
    return;
  }
  try {
    const outline = await openOutline(row);
    if (gen !== generation) {
      // A newer transcript was asked for meanwhile: this one is only let go, as in letGo.
      void invoke('close_transcript', { handle: outline.handle }).catch(() => undefined);
      return;
    }
    handle = outline.handle;
    const arrivedBefore = pagesArrived.value;
    const paged = new PagedMessages<ViewMessage>(
      outline.total,
      async (offset, limit) => fromChatHistory(await invoke('read_transcript_page', { handle: outline.handle, offset, limit })),
      () => {
        if (gen !== generation) return;
        if (pagesArrived.value++ === arrivedBefore) loadSideLists(row, gen);
      },
      (e) => gen === generation && (transcript.value = { state: 'error', text: errorText(e) }),
    );
    transcript.value = { state: 'ready', value: { total: outline.total, clears: outline.clears, paged } };
    if (outline.total === 0) loadSideLists(row, gen);
    if (find) await runFind(find);
  } catch (e) {
    if (gen === generation) transcript.value = { state: 'error', text: errorText(e) };
  }
}

export async function runFind(query: string): Promise<void> {
  findQuery.value = query;
  findAt.value = 0;
  const gen = generation;
  try {
    const hits = handle === null ? [] : await invoke('find_in_transcript', { handle, query });
    if (gen !== generation || findQuery.value !== query) return;
    findHits.value = hits;
    if (hits.length) scrollToMessage(hits[0]);
  } catch (e) {
    report(e);
  }
}

export function stepFind(step: 1 | -1): void {
  const hits = findHits.value;
  if (!hits.length) return;
  findAt.value = (findAt.value + step + hits.length) % hits.length;
  scrollToMessage(hits[findAt.value]);
}

// Scrolls to the message a prompt of the jump list started.
export async function jumpToPrompt(prompt: string): Promise<void> {
  if (handle === null) return;
  try {
    scrollToMessage((await invoke('locate_transcript_prompt', { handle, prompt })) ?? 0);
  } catch (e) {
    report(e);
  }
}

export function closeTranscript(): void {
  letGo();
  generation++;
  openRow.value = null;
  transcript.value = { state: 'idle' };
}
