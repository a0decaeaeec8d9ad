// The Agents area's pure logic: keys kept out of the page, status records as rows, and the MCP
// form's text fields as the core's arguments.
import type { Reply } from '../../ipc/invoke';
import type { McpServer, McpSpec, Profile, StoredProfile } from './tools';

export type ShownProfile = Profile & { masked: string };

// A key as the page shows it: never the key itself, only whether there is one and its last
// characters when it is long enough that they tell keys apart without giving one away.
export function maskKey(key: string): string {
  if (!key) return '';
  return key.length >= 16 ? `••••••••${key.slice(-4)}` : '••••••••';
}

// The list without its keys and sealed logins: what the store keeps. `masked` is what the page
// may show.
export function withoutKeys(list: StoredProfile[]): ShownProfile[] {
  return list.map(({ api_key, oauth_payload: _sealed, ...p }): ShownProfile => ({ ...p, masked: maskKey(api_key) }));
}

// Names that hold a secret: their values are masked wherever a record is shown. A name that
// says what kind, where or whether (key_auth_type, token_path, has_api_key) holds none.
const SECRET_NAME = /key|token|secret|password|passwd|credential|auth|cookie/i;
const ABOUT_A_SECRET = /(type|mode|method|kind|url|path|file|dir|source|expires?(_at)?)$|^(has|is)_/i;

export function isSecretName(name: string): boolean {
  return SECRET_NAME.test(name) && !ABOUT_A_SECRET.test(name);
}

export interface Row {
  name: string;
  value: string;
}

// A status or account record as name / value rows, nested members by their dotted path; the
// value of a member whose name says secret is masked.
export function recordRows(value: unknown, prefix = ''): Row[] {
  if (value === null || value === undefined) return [];
  if (typeof value !== 'object') return [{ name: prefix || '-', value: String(value) }];
  const rows: Row[] = [];
  for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
    const name = prefix ? `${prefix}.${k}` : k;
    if (v !== null && typeof v === 'object' && !Array.isArray(v)) rows.push(...recordRows(v, name));
    else if (isSecretName(k) && typeof v === 'string' && v) rows.push({ name, value: maskKey(v) });
    else rows.push({ name, value: Array.isArray(v) ? v.map((x) => (typeof x === 'object' ? JSON.stringify(x) : String(x))).join(', ') : v === null ? '—' : String(v) });
  }
  return rows;
}

// "KEY=VALUE" per line (environment, headers use "Name: value" too); blank lines are skipped, a
// line without a separator is an error naming it.
export function parsePairs(text: string, sep: '=' | ':'): { ok: Record<string, string> } | { bad: string } {
  const out: Record<string, string> = {};
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line) continue;
    const at = line.indexOf(sep);
    if (at <= 0) return { bad: line };
    out[line.slice(0, at).trim()] = line.slice(at + 1).trim();
  }
  return { ok: out };
}

// What a form shows in place of a stored secret value; left as it is, the stored value is kept.
export const KEPT_SECRET = '••••••••';

// The pairs as form text, secret values replaced by KEPT_SECRET.
export function pairsText(map: Record<string, string>, sep: '=' | ':'): string {
  return Object.entries(map)
    .map(([k, v]) => `${k}${sep === '=' ? '=' : ': '}${isSecretName(k) && v ? KEPT_SECRET : v}`)
    .join('\n');
}

function restoreSecrets(edited: Record<string, string>, stored: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(edited)) out[k] = v === KEPT_SECRET && k in stored ? stored[k] : v;
  return out;
}

// Arguments one per line, so an argument with spaces stays one.
export function parseArgs(text: string): string[] {
  return text.split('\n').map((a) => a.trim()).filter(Boolean);
}

export interface McpDraft {
  name: string;
  type: 'stdio' | 'http' | 'sse';
  command: string;
  args: string;
  env: string;
  url: string;
  headers: string;
  scope: string;
}

export function draftOf(s: McpServer | null, scope: string): McpDraft {
  if (!s) return { name: '', type: 'stdio', command: '', args: '', env: '', url: '', headers: '', scope };
  return {
    name: s.name,
    type: s.type === 'http' || s.type === 'sse' ? s.type : 'stdio',
    command: s.command,
    args: s.args.join('\n'),
    env: pairsText(s.env, '='),
    url: s.url,
    headers: pairsText(s.headers, ':'),
    scope: s.scope ?? scope,
  };
}

export type DraftProblem = 'name' | 'command' | 'url' | { env: string } | { headers: string };

// The server a draft describes, or what is wrong with it; `stored` is the server being edited,
// whose secret values the draft only names.
export function specOf(d: McpDraft, stored: McpServer | null = null): McpSpec | DraftProblem {
  if (!d.name.trim()) return 'name';
  if (d.type === 'stdio') {
    if (!d.command.trim()) return 'command';
    const env = parsePairs(d.env, '=');
    if ('bad' in env) return { env: env.bad };
    return { kind: 'stdio', command: d.command.trim(), args: parseArgs(d.args), env: restoreSecrets(env.ok, stored?.env ?? {}) };
  }
  if (!/^https?:\/\/\S+$/.test(d.url.trim())) return 'url';
  const headers = parsePairs(d.headers, ':');
  if ('bad' in headers) return { headers: headers.bad };
  return { kind: 'remote', serverType: d.type, url: d.url.trim(), headers: restoreSecrets(headers.ok, stored?.headers ?? {}) };
}

// A profile's place and health in the rotation (list_rotation_meta).
export type RotationMeta = Reply<'RotationProfileMeta'>;

export interface OrderRow {
  profile: ShownProfile;
  meta: RotationMeta | null;
}

// Profiles in rotation order; those the rotation has not seen yet come last, as listed.
export function orderRows(profiles: ShownProfile[], meta: RotationMeta[]): OrderRow[] {
  const byId = new Map(meta.map((m) => [m.profile_id, m]));
  return profiles
    .map((profile, i) => ({ profile, meta: byId.get(profile.id) ?? null, i }))
    .sort((a, b) => (a.meta?.rotation_order ?? 1e9 + a.i) - (b.meta?.rotation_order ?? 1e9 + b.i))
    .map(({ profile, meta }) => ({ profile, meta }));
}

export function moved<T>(list: T[], from: number, to: number): T[] {
  const out = [...list];
  const [item] = out.splice(from, 1);
  out.splice(Math.max(0, Math.min(out.length, to)), 0, item);
  return out;
}

// Claude Code's hooks as editable rows: one per command hook (event → matcher → command). Hooks
// of any other type stay as they were, in their groups, and go back unchanged.
export const HOOK_EVENTS = ['PreToolUse', 'PostToolUse', 'UserPromptSubmit', 'Notification', 'Stop', 'SubagentStop', 'PreCompact', 'SessionStart', 'SessionEnd'];

export interface HookRow {
  event: string;
  matcher: string;
  command: string;
  timeout: string;
}

type HookEntry = { type?: unknown; command?: unknown; timeout?: unknown } & Record<string, unknown>;
type HookGroup = { matcher?: unknown; hooks?: unknown } & Record<string, unknown>;

export function hookRows(hooks: unknown): { rows: HookRow[]; kept: Record<string, HookGroup[]> } {
  const rows: HookRow[] = [];
  const kept: Record<string, HookGroup[]> = {};
  if (!hooks || typeof hooks !== 'object' || Array.isArray(hooks)) return { rows, kept };
  for (const [event, groups] of Object.entries(hooks as Record<string, unknown>)) {
    if (!Array.isArray(groups)) continue;
    for (const g of groups as HookGroup[]) {
      const entries = Array.isArray(g?.hooks) ? (g.hooks as HookEntry[]) : [];
      const others = entries.filter((h) => h?.type !== 'command' || typeof h.command !== 'string');
      for (const h of entries)
        if (h?.type === 'command' && typeof h.command === 'string')
          rows.push({ event, matcher: typeof g.matcher === 'string' ? g.matcher : '', command: h.command, timeout: typeof h.timeout === 'number' ? String(h.timeout) : '' });
      if (others.length) (kept[event] ??= []).push({ ...g, hooks: others });
    }
  }
  return { rows, kept };
}

export type HookProblem = { row: number; what: 'event' | 'command' | 'timeout' };

// The rows back as the `hooks` value, or the first row that is wrong.
export function hooksOf(rows: HookRow[], kept: Record<string, HookGroup[]>): Record<string, HookGroup[]> | HookProblem {
  const out: Record<string, HookGroup[]> = {};
  for (const [event, groups] of Object.entries(kept)) out[event] = groups.map((g) => ({ ...g }));
  for (const [i, r] of rows.entries()) {
    if (!HOOK_EVENTS.includes(r.event)) return { row: i, what: 'event' };
    if (!r.command.trim()) return { row: i, what: 'command' };
    if (r.timeout.trim() && !/^[1-9]\d*$/.test(r.timeout.trim())) return { row: i, what: 'timeout' };
    const groups = (out[r.event] ??= []);
    let group = groups.find((g) => (g.matcher ?? '') === r.matcher.trim() && Array.isArray(g.hooks) && (g.hooks as HookEntry[]).every((h) => h.type === 'command'));
    if (!group) groups.push((group = r.matcher.trim() ? { matcher: r.matcher.trim(), hooks: [] } : { hooks: [] }));
    (group.hooks as HookEntry[]).push(r.timeout.trim() ? { type: 'command', command: r.command.trim(), timeout: Number(r.timeout.trim()) } : { type: 'command', command: r.command.trim() });
  }
  return out;
}
