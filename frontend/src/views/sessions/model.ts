import type { Reply } from '../../ipc/invoke';
// The sessions list without I/O: the application's own session records and the sessions the
// tools hold, merged into one row each, and the filters over them. Pure, so it is unit-tested.

// A record of the application's session store (list_sessions, get_trash_sessions).
export type AppSession = Reply<'Session'>;

// One session a tool holds, as discover_external_sessions reports it.
export type ToolSession = Reply<'Discovery'>['candidates'][number];

export interface SessionRow {
  key: string;
  appId: string | null;        // the application's record, when there is one
  providerId: string;
  cliId: string | null;        // the tool's own session id, when known
  title: string;
  projectPath: string;
  createdAt: string;
  updatedAt: string;
  favorite: boolean;
  locked: boolean;
  color: string | null;
  trashed: boolean;
  messageCount: number | null;
}

export function fromApp(s: AppSession): SessionRow {
  return {
    key: `app:${s.id}`,
    appId: s.id,
    providerId: s.provider_id,
    cliId: s.claude_session_id,
    title: s.title,
    projectPath: s.project_path ?? '',
    createdAt: s.created_at,
    updatedAt: s.updated_at,
    favorite: s.is_favorite,
    locked: s.is_locked,
    color: s.color,
    trashed: s.deleted_at !== null,
    messageCount: null,
  };
}

export function fromTool(s: ToolSession): SessionRow {
  return {
    key: `tool:${s.provider_id}:${s.cli_session_id}`,
    appId: null,
    providerId: s.provider_id,
    cliId: s.cli_session_id,
    title: s.title?.trim() || s.cli_session_id,
    projectPath: s.project_path,
    createdAt: s.created_at,
    updatedAt: s.updated_at,
    favorite: false,
    locked: false,
    color: null,
    trashed: false,
    messageCount: s.message_count,
  };
}

// One row per session: a tool session the application already records is shown through that
// record (with the tool's message count); one in the application's trash is not shown again.
export function mergeRows(app: readonly AppSession[], tools: readonly ToolSession[]): SessionRow[] {
  const rows = app.map(fromApp);
  const byCli = new Map(rows.filter((r) => r.cliId).map((r) => [`${r.providerId}:${r.cliId}`, r]));
  for (const s of tools) {
    const known = byCli.get(`${s.provider_id}:${s.cli_session_id}`);
    if (known) {
      known.messageCount = s.message_count;
      continue;
    }
    if (s.status.kind === 'in_trash' || s.status.kind === 'exists') continue;
    rows.push(fromTool(s));
  }
  return sortRows(rows);
}

// The records that take their tool's title: one the person did not name (the core refuses those
// too), live, whose tool now gives a title other than the one it shows. A session the tool has not
// named yet keeps the record's title, as the record may outlive a title-less transcript.
export function titlesToTake(app: readonly AppSession[], tools: readonly ToolSession[]): { id: string; title: string }[] {
  const titleOf = new Map(tools.map((s) => [`${s.provider_id}:${s.cli_session_id}`, s.title?.trim() ?? '']));
  const out: { id: string; title: string }[] = [];
  for (const s of app) {
    if (s.title_source === 'user' || s.deleted_at !== null || !s.claude_session_id) continue;
    const title = titleOf.get(`${s.provider_id}:${s.claude_session_id}`);
    if (title && title !== s.title) out.push({ id: s.id, title });
  }
  return out;
}

// Favourites first, then the newest change first.
export function sortRows(rows: SessionRow[]): SessionRow[] {
  return rows.sort((a, b) => Number(b.favorite) - Number(a.favorite) || (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
}

export type DateRange = 'any' | 'today' | 'week' | 'month';

export interface Filters {
  tool: string;        // '' for all
  project: string;     // '' for all
  range: DateRange;
  favorites: boolean;
  trash: boolean;      // the trash instead of the live sessions
  title: string;       // words the title (or id) must hold
}

export const NO_FILTERS: Filters = { tool: '', project: '', range: 'any', favorites: false, trash: false, title: '' };

const DAY_MS = 86400000;
const RANGE_DAYS: Record<DateRange, number> = { any: Infinity, today: 1, week: 7, month: 30 };

// Stamps of the stores come as RFC 3339 text or as epoch milliseconds in text.
export function stampMs(stamp: string): number {
  if (/^\d{10,}$/.test(stamp)) return Number(stamp) < 1e12 ? Number(stamp) * 1000 : Number(stamp);
  const ms = Date.parse(stamp.includes('T') || stamp.includes('Z') ? stamp : stamp.replace(' ', 'T'));
  return Number.isNaN(ms) ? 0 : ms;
}

export function applyFilters(rows: readonly SessionRow[], f: Filters, now = Date.now()): SessionRow[] {
  const words = f.title.toLowerCase().split(/\s+/).filter(Boolean);
  const since = now - RANGE_DAYS[f.range] * DAY_MS;
  return rows.filter((r) => {
    if (r.trashed !== f.trash) return false;
    if (f.tool && r.providerId !== f.tool) return false;
    if (f.project && r.projectPath !== f.project) return false;
    if (f.favorites && !r.favorite) return false;
    if (f.range !== 'any' && stampMs(r.updatedAt) < since) return false;
    if (words.length) {
      const hay = `${r.title} ${r.cliId ?? ''}`.toLowerCase();
      if (!words.every((w) => hay.includes(w))) return false;
    }
    return true;
  });
}

// The project folders of the rows, most used first.
export function projectsOf(rows: readonly SessionRow[]): string[] {
  const counts = new Map<string, number>();
  for (const r of rows) if (r.projectPath) counts.set(r.projectPath, (counts.get(r.projectPath) ?? 0) + 1);
  return [...counts.entries()].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0])).map(([p]) => p);
}

// A content-search hit, whichever tool's search found it.
export interface SearchHit {
  providerId: string;
  cliId: string;
  projectPath: string | null;   // Claude's search names the encoded folder only
  title: string | null;
  excerpt: string;
}

// The core marks tool blocks in a transcript's searchable text with fixed Chinese marks
// ("[使用工具: Read]", "[工具结果]"); a hit's excerpt shows them in the page's language, also a
// mark the excerpt's "..." cut in two.
const USE_OPEN = '[使用工具: ';
const RESULT = '[工具结果]';

function cutStarts(mark: string): string[] {
  return [...mark].map((_, i) => mark.slice(i)).filter((s) => /[\u4e00-\u9fff]/.test(s));
}

export function readableExcerpt(excerpt: string, toolUse: (name: string) => string, toolResult: string): string {
  let text = excerpt;
  if (text.startsWith('...')) {
    const rest = text.slice(3);
    const use = cutStarts(USE_OPEN).find((s) => rest.startsWith(s) && rest.indexOf(']') > s.length - 1);
    const result = cutStarts(RESULT).find((s) => rest.startsWith(s));
    if (use) text = '...' + USE_OPEN + rest.slice(use.length);
    else if (result) text = '...' + RESULT + rest.slice(result.length);
  }
  if (text.endsWith('...')) {
    const body = text.slice(0, -3);
    const open = body.lastIndexOf('[');
    const tail = open < 0 ? '' : body.slice(open);
    const cutUse = !tail.includes(']') && (USE_OPEN.startsWith(tail) || tail.startsWith(USE_OPEN));
    if (tail.length > 1 && (cutUse || RESULT.startsWith(tail))) text = body.slice(0, open) + '...';
  }
  return text.replace(/\[使用工具: ([^\]]*)\]/g, (_, name: string) => `[${toolUse(name)}]`).replaceAll(RESULT, `[${toolResult}]`);
}
