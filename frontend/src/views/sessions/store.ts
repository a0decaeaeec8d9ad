// The sessions area's store: the merged list (the application's records at once, each tool's
// sessions as its scan answers), the filters, content search streaming in per tool, and the
// actions on one session.
import { computed, signal } from '@preact/signals';

import { errorText, report } from '../../app/toasts';
import { refreshTrayLists } from '../../app/tray';
import { workspaceArg } from '../../app/workspace';
import { invoke, listen, type Reply } from '../../ipc/invoke';
import { toolRows } from '../tools/store';
import { applyFilters, mergeRows, NO_FILTERS, titlesToTake, type AppSession, type Filters, type SearchHit, type SessionRow, type ToolSession } from './model';

export const appSessions = signal<AppSession[]>([]);
export const toolSessions = signal<ToolSession[]>([]);
export const scanning = signal<ReadonlySet<string>>(new Set());
export const scanErrors = signal<Record<string, string>>({});
export const loaded = signal(false);
export const filters = signal<Filters>({ ...NO_FILTERS });
export const selectedKey = signal<string | null>(null);

export const rows = computed(() => mergeRows(appSessions.value, toolSessions.value));
export const shown = computed(() => applyFilters(rows.value, filters.value));

export function setFilter<K extends keyof Filters>(key: K, value: Filters[K]): void {
  filters.value = { ...filters.value, [key]: value };
}

async function loadAppSessions(): Promise<void> {
  const [live, trash] = await Promise.all([invoke('list_sessions'), invoke('get_trash_sessions')]);
  appSessions.value = [...live, ...trash];
  void refreshTrayLists().catch(() => undefined);
}

type Discovery = Reply<'Discovery'>;

// Marks tools as being scanned, or done.
function setScanning(ids: string[], on: boolean): void {
  const next = new Set(scanning.value);
  for (const id of ids) if (on) next.add(id);
  else next.delete(id);
  scanning.value = next;
}

// One answer's sessions replace those of the tools it covered; their failures are shown.
function takeDiscovery(ids: string[], found: Discovery): void {
  toolSessions.value = [...toolSessions.value.filter((s) => !ids.includes(s.provider_id)), ...found.candidates];
  const errors = { ...scanErrors.value };
  for (const p of found.providers) if (p.error) errors[p.provider_id] = p.error;
  scanErrors.value = errors;
}

// On this machine each tool's store is scanned on its own, and its sessions join the list when its
// answer comes; a host's stores are read in one run (one round trip for every tool).
async function scan(providerId: string | null, ids: string[], generation: number): Promise<void> {
  setScanning(ids, true);
  try {
    const found = await invoke('discover_external_sessions', { providerId, workspaceId: workspaceArg() });
    if (generation === loadGeneration) {
      takeDiscovery(ids, found);
      await takeToolTitles(found.candidates);
    }
  } catch (e) {
    if (generation !== loadGeneration) return;
    const text = errorText(e);
    scanErrors.value = { ...scanErrors.value, ...Object.fromEntries(ids.map((id) => [id, text])) };
  } finally {
    setScanning(ids, false);
  }
}

// A record still under a title the person did not give takes the one its tool has given the
// session since (a first prompt, a summary); the list is read again when any changed.
async function takeToolTitles(found: readonly ToolSession[]): Promise<void> {
  const changed = await Promise.all(
    titlesToTake(appSessions.value, found).map(({ id, title }) =>
      invoke('update_session_title_if_default', { id, newTitle: title }).catch((e: unknown) => {
        report(e);
        return false;
      }),
    ),
  );
  if (changed.some(Boolean)) await loadAppSessions();
}

// A session made from the phone shows here at once.
listen<string>('remote:session-created', () => void loadAppSessions().catch(report));

let loadGeneration = 0;
export async function loadSessions(): Promise<void> {
  const generation = ++loadGeneration;
  scanErrors.value = {};
  await loadAppSessions();
  loaded.value = true;
  const ids = toolRows.value.map((t) => t.id);
  if (workspaceArg()) await scan(null, ids, generation);
  else await Promise.all(ids.map((id) => scan(id, [id], generation)));
}

// Claude sessions of the host that have no record yet get one each; the list is read again.
export const syncing = signal(false);
export async function syncHost(): Promise<number> {
  const ws = workspaceArg();
  if (!ws || syncing.value) return 0;
  syncing.value = true;
  try {
    const added = await invoke('sync_remote_sessions', { hostId: ws.slice('remote:'.length) });
    await loadSessions();
    return added;
  } finally {
    syncing.value = false;
  }
}

export async function refreshRecords(): Promise<void> {
  await loadAppSessions();
}

// The tool's own record of a session, in the form import_external_sessions takes.
function importItem(tool: ToolSession) {
  return {
    provider_id: tool.provider_id,
    cli_session_id: tool.cli_session_id,
    project_path: tool.project_path,
    title: tool.title,
    created_at: tool.created_at,
    updated_at: tool.updated_at,
  };
}

// A session the tool holds but the application does not record yet gets a record first, so it
// can carry a favourite, colour, lock or trash mark.
export async function ensureRecord(row: SessionRow): Promise<string> {
  if (row.appId) return row.appId;
  const tool = toolSessions.value.find((s) => s.provider_id === row.providerId && s.cli_session_id === row.cliId);
  if (!tool) throw new Error(`${row.providerId}: ${row.cliId}`);
  const out = await invoke('import_external_sessions', { items: [importItem(tool)], workspaceId: workspaceArg() });
  const id = out.imported_ids[0];
  // A failure is the core's text, put in the page's language where it is shown.
  if (!id) throw new Error(out.failed[0] ?? `${row.providerId}: ${row.cliId}`);
  // The row is now the record's: keep it selected.
  if (selectedKey.value === row.key) selectedKey.value = `app:${id}`;
  toolSessions.value = toolSessions.value.map((s) => (s === tool ? { ...s, status: { kind: 'exists', local_id: id, local_title: s.title, reason: null } } : s));
  await loadAppSessions();
  return id;
}

// The folder commands work on the application's records: every session of the folder the list
// shows gets one first (in one call), so the folder's export or trash takes what the person sees.
async function recordFolder(projectPath: string): Promise<void> {
  const missing = rows.value.filter((r) => !r.appId && !r.trashed && r.projectPath === projectPath);
  const tools = toolSessions.value.filter((s) => missing.some((r) => r.providerId === s.provider_id && r.cliId === s.cli_session_id));
  if (tools.length === 0) return;
  const out = await invoke('import_external_sessions', { items: tools.map(importItem), workspaceId: workspaceArg() });
  // A failure is the core's text, put in the page's language where it is shown.
  if (out.failed.length > 0) throw new Error(out.failed[0]);
  await loadAppSessions();
}

export type FolderExport = Reply<'FolderExport'>;

export async function exportFolder(projectPath: string, savePath: string): Promise<FolderExport> {
  await recordFolder(projectPath);
  return invoke('export_folder_sessions_json', { projectPath, savePath });
}

// Every live session of the folder to the trash; the number moved.
export async function trashFolder(projectPath: string): Promise<number> {
  await recordFolder(projectPath);
  const moved = await invoke('delete_sessions_by_project', { projectPath });
  await loadAppSessions();
  return moved;
}

export type SessionsImport = Reply<'SessionsImport'>;

// Session files exported here or by another installation come back as new sessions, with their
// transcripts written as new Claude Code transcripts (into the given folder when there is one).
export async function importFiles(filePaths: string[], targetProjectPath: string | null): Promise<SessionsImport> {
  const out = await invoke('import_sessions', { filePaths, targetProjectPath });
  await loadSessions();
  return out;
}

// The reference another instance reads the session through (the MCP session tools take it).
export async function sessionRef(row: SessionRow): Promise<string> {
  return invoke('build_session_ref', { id: await ensureRecord(row) });
}

export async function toggleFavorite(row: SessionRow): Promise<void> {
  const id = await ensureRecord(row);
  await invoke('toggle_favorite', { id });
  await loadAppSessions();
}

export async function toggleLock(row: SessionRow): Promise<void> {
  const id = await ensureRecord(row);
  await invoke('toggle_session_lock', { id });
  await loadAppSessions();
}

export async function setColor(row: SessionRow, color: string): Promise<void> {
  const id = await ensureRecord(row);
  await invoke('set_session_color', { id, color });
  await loadAppSessions();
}

// The model and effort a resume gives the tool; empty for the tool's own default.
export async function setModel(row: SessionRow, model: string): Promise<void> {
  const id = await ensureRecord(row);
  await invoke('set_session_model', { id, model });
  await loadAppSessions();
}

export async function setEffort(row: SessionRow, effort: string): Promise<void> {
  const id = await ensureRecord(row);
  await invoke('set_session_effort', { id, effort });
  await loadAppSessions();
}

export async function trash(row: SessionRow): Promise<void> {
  const id = await ensureRecord(row);
  await invoke('delete_session', { id });
  await loadAppSessions();
}

export async function restore(row: SessionRow): Promise<void> {
  if (!row.appId) return;
  await invoke('restore_session', { id: row.appId });
  await loadAppSessions();
}

export async function deleteForever(row: SessionRow): Promise<void> {
  if (!row.appId) return;
  await invoke('permanently_delete_session', { id: row.appId });
  await loadAppSessions();
}

export async function emptyTrash(): Promise<void> {
  await invoke('empty_trash');
  await loadAppSessions();
}

export async function cloneSession(row: SessionRow): Promise<string | null> {
  if (!row.cliId) return null;
  const id = await invoke('clone_provider_session', { providerId: row.providerId, sessionRef: row.cliId, projectPath: row.projectPath });
  await scan(row.providerId, [row.providerId], loadGeneration);
  return id;
}

// Content search: Claude Code's transcripts through the content search, every other tool through
// its own; hits join as each search answers. Claude Code's come a page at a time: a full page may
// have more after its last hit, which the view asks for.
export const searchQuery = signal('');
export const searchHits = signal<SearchHit[]>([]);
export const searching = signal<ReadonlySet<string>>(new Set());
type ContentHit = Reply<'SearchResult'>;
export const CONTENT_PAGE = 200;
// The last hit of Claude Code's last full page, while more may follow it.
export const moreAfter = signal<ContentHit | null>(null);
let searchGeneration = 0;

async function runSearch(generation: number, id: string, work: () => Promise<SearchHit[]>): Promise<void> {
  searching.value = new Set([...searching.value, id]);
  try {
    const hits = await work();
    if (generation === searchGeneration) searchHits.value = [...searchHits.value, ...hits];
  } catch (e) {
    if (generation === searchGeneration) report(e, id);
  } finally {
    const next = new Set(searching.value);
    next.delete(id);
    searching.value = next;
  }
}

async function contentPage(generation: number, query: string, after: ContentHit | null): Promise<SearchHit[]> {
  const hits = await invoke('search_sessions_content', {
    query,
    maxResults: CONTENT_PAGE,
    after: after && { project: after.project, session_id: after.session_id, line_number: after.line_number },
  });
  if (generation === searchGeneration) moreAfter.value = hits.length >= CONTENT_PAGE ? hits[hits.length - 1] : null;
  return hits.map((h) => ({ providerId: 'claude-code', cliId: h.session_id, projectPath: null, title: null, excerpt: h.snippet }));
}

export async function searchContent(query: string): Promise<void> {
  const generation = ++searchGeneration;
  searchQuery.value = query;
  searchHits.value = [];
  moreAfter.value = null;
  if (!query.trim()) return;
  await Promise.all(
    toolRows.value.map((tool) =>
      tool.id === 'claude-code'
        ? runSearch(generation, tool.id, () => contentPage(generation, query, null))
        : runSearch(generation, tool.id, async () =>
            (
              await invoke('search_provider_sessions', {
                providerId: tool.id,
                query,
                maxResults: 100,
              })
            ).map((h) => ({ providerId: tool.id, cliId: h.session_id, projectPath: h.project_path, title: h.title, excerpt: h.context || h.matched_text })),
          ),
    ),
  );
}

// Claude Code's next page of hits, after the last one shown.
export async function searchMore(): Promise<void> {
  const after = moreAfter.value;
  if (!after || searching.value.has('claude-code')) return;
  const generation = searchGeneration;
  await runSearch(generation, 'claude-code', () => contentPage(generation, searchQuery.value, after));
}

export function clearSearch(): void {
  searchGeneration++;
  searchQuery.value = '';
  searchHits.value = [];
  moreAfter.value = null;
}

// The row of a hit: Claude's hits name the session only, so the row gives its folder.
export function rowOfHit(hit: SearchHit): SessionRow | null {
  return rows.value.find((r) => r.providerId === hit.providerId && r.cliId === hit.cliId) ?? null;
}
