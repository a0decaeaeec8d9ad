// The sync page's pure logic: the scope form and what a share text holds, told without its
// values (a share text carries keys).
import type { Records } from '../../ipc/records';

export type SyncScope = Records['SyncScope'];

export const SCOPE_KEYS = ['settings', 'api_profiles', 'snippets', 'sessions', 'project_memories', 'claude_config', 'claude_settings', 'claude_credentials'] as const;

// Logins are only sent when asked for.
export const DEFAULT_SCOPE: SyncScope = {
  settings: true,
  api_profiles: true,
  snippets: true,
  sessions: true,
  project_memories: true,
  claude_config: false,
  claude_settings: false,
  claude_credentials: false,
};

export interface HeldPart {
  part: string;
  count: number;
  names: string[];
}

// For each part of the data: how many entries, and their names where they have one.
export function heldParts(data: unknown): HeldPart[] {
  if (!data || typeof data !== 'object') return [];
  const out: HeldPart[] = [];
  for (const [part, value] of Object.entries(data as Record<string, unknown>)) {
    if (value === null || value === undefined) continue;
    if (Array.isArray(value)) {
      const names = value.map((v) => (v && typeof v === 'object' && typeof (v as { name?: unknown }).name === 'string' ? (v as { name: string }).name : typeof (v as { title?: unknown })?.title === 'string' ? (v as { title: string }).title : '')).filter(Boolean);
      out.push({ part, count: value.length, names });
    } else if (typeof value === 'object') out.push({ part, count: Object.keys(value as object).length, names: [] });
    else out.push({ part, count: 1, names: [] });
  }
  return out;
}

// The machine-readable code of a sync refusal ({code, message}), if it has one. Commands that
// answer with a message string carry the record as that string's JSON text.
export function refusalCode(value: unknown): string | null {
  if (typeof value === 'string' && value.trimStart().startsWith('{')) {
    try {
      return refusalCode(JSON.parse(value));
    } catch {
      return null;
    }
  }
  return value && typeof value === 'object' && typeof (value as { code?: unknown }).code === 'string' ? (value as { code: string }).code : null;
}
