// What the app-server offers to choose from: its models (for the model picker) and the skills it
// finds for a folder, with the skills the user attached to a thread's next message.
import { signal } from '@preact/signals';

import { report } from '../../app/toasts';
import { invoke, type Reply } from '../../ipc/invoke';
import { dataOf } from './model';

export interface CodexModel {
  model: string;
  displayName: string;
  isDefault: boolean;
}

export interface Skill {
  name: string;
  description: string;
  path: string;
}

export const models = signal<CodexModel[] | null>(null);
// The reasoning efforts Codex lists for each model in its own cache, with the configured one.
export const efforts = signal<Reply<'CodexEffortCatalog'> | null>(null);
// Skills by folder.
export const skills = signal<Record<string, Skill[]>>({});
// Skills going with the next message, by thread.
export const attached = signal<Record<string, Skill[]>>({});

export function attachSkill(threadId: string, skill: Skill): void {
  const now = attached.value[threadId] ?? [];
  if (!now.some((s) => s.name === skill.name)) attached.value = { ...attached.value, [threadId]: [...now, skill] };
}

export function clearAttached(threadId: string): void {
  attached.value = { ...attached.value, [threadId]: [] };
}

export function detachSkill(threadId: string, name: string): void {
  attached.value = { ...attached.value, [threadId]: (attached.value[threadId] ?? []).filter((s) => s.name !== name) };
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

export function modelsOf(result: unknown): CodexModel[] {
  return dataOf(result).flatMap((m) => {
    const r = (m ?? {}) as Record<string, unknown>;
    const model = text(r.model) || text(r.id);
    if (!model || r.hidden === true) return [];
    return [{ model, displayName: text(r.displayName) || model, isDefault: r.isDefault === true }];
  });
}

// The skills found for one folder (the app-server answers per folder asked).
export function skillsOf(result: unknown, cwd: string): Skill[] {
  const data = dataOf(result);
  const entry = data.find((d) => (d as { cwd?: unknown } | null)?.cwd === cwd) ?? data[0];
  const list = (entry as { skills?: unknown } | null)?.skills;
  if (!Array.isArray(list)) return [];
  return list.flatMap((s) => {
    const r = (s ?? {}) as Record<string, unknown>;
    if (!text(r.name) || !text(r.path) || r.enabled === false) return [];
    return [{ name: text(r.name), description: text(r.shortDescription) || text(r.description), path: text(r.path) }];
  });
}

export async function loadModels(): Promise<void> {
  try {
    models.value = modelsOf(await invoke('codex_model_list', {}));
  } catch (e) {
    report(e);
  }
}

export async function loadEfforts(): Promise<void> {
  try {
    efforts.value = await invoke('get_codex_effort_catalog', {});
  } catch (e) {
    report(e);
  }
}

// The levels a model supports and the one it takes by default (the configured one first).
export function effortsOf(catalog: Reply<'CodexEffortCatalog'> | null, model: string): { supported: string[]; byDefault: string | null } {
  const entry = catalog?.models.find((m) => m.slug === model);
  if (!entry) return { supported: [], byDefault: null };
  const configured = catalog?.configured_effort ?? null;
  return { supported: entry.supported, byDefault: configured && entry.supported.includes(configured) ? configured : entry.default_effort };
}

export async function loadSkills(cwd: string): Promise<void> {
  try {
    skills.value = { ...skills.value, [cwd]: skillsOf(await invoke('codex_skills_list', { params: { cwds: [cwd] } }), cwd) };
  } catch (e) {
    report(e);
  }
}
