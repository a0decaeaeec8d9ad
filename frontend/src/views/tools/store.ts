// The nine agent tools as the page knows them: detection with versions (the cached answer at
// once, a stale cache refreshed in the background and reported by events), the enabled flag and
// the custom path. The terminals' side panel, the new-terminal dialog, the tools view and the
// settings read it.
import { signal } from '@preact/signals';

import { report } from '../../app/toasts';
import { tools as api, type ModelInfo, type ToolDetectionResult } from '../terminals/api';

export interface ToolRow {
  id: string;
  name: string;
  version: string | null;
  installed: boolean;
  executable: string;
  customPath: string | null;
  enabled: boolean;
  models: ModelInfo[];
  defaultModel: string;
  installHint: string;
  resumable: boolean;
  spawnModes: string[];
}

// Detection answers "installed" for a tool that runs but gave no version in time.
export const VERSION_UNKNOWN = 'installed';

export const toolRows = signal<ToolRow[]>([]);

// The name a person reads for a tool id ("kimi-code" is "Kimi Code"); the id until the tools are known.
export function toolName(id: string): string {
  return toolRows.value.find((t) => t.id === id)?.name ?? id;
}
export const detecting = signal<ReadonlySet<string>>(new Set());
// Background detection results by event, so a load still waiting on its answers does not undo them.
let versionEvents = 0;
let lastVersions: Record<string, string | null> = {};

function applyVersions(rows: ToolRow[], versions: Record<string, string | null>): ToolRow[] {
  return rows.map((t) => (t.id in versions ? { ...t, version: versions[t.id], installed: versions[t.id] !== null } : t));
}

export async function loadTools(detect: () => Promise<ToolDetectionResult[]> = api.detectCached): Promise<void> {
  const seenAtStart = versionEvents;
  const [detected, listed] = await Promise.all([detect(), api.list()]);
  const enabled = new Map(listed.map((t) => [t.id, t.is_enabled]));
  // A tool whose chosen path cannot be read shows none, as when the user chose none.
  const paths = await Promise.all(detected.map((t) => api.customPath(t.id).catch(() => null)));
  let rows: ToolRow[] = detected.map((t, i) => ({
    id: t.id,
    name: t.display_name,
    version: t.version,
    installed: t.is_installed || t.version !== null,
    executable: t.executable,
    customPath: paths[i],
    enabled: enabled.get(t.id) ?? true,
    models: t.models,
    defaultModel: t.default_model,
    installHint: t.install_hint,
    resumable: t.capabilities.resume_session,
    // Written by the core's mode names; anything else is not a mode the page offers.
    spawnModes: t.spawn_modes.filter((m): m is string => typeof m === 'string'),
  }));
  // Versions that arrived while this load was waiting are newer than what it read.
  if (versionEvents !== seenAtStart) rows = applyVersions(rows, lastVersions);
  toolRows.value = rows;
}

export function detectionStarted(ids: string[]): void {
  detecting.value = new Set([...detecting.value, ...ids]);
}

// The background refresh sends every tool's version (null when not found). Asking the cached
// detection again would start another refresh while any tool is missing, so the payload is used.
export async function versionsUpdated(versions: Record<string, string | null>): Promise<void> {
  versionEvents++;
  lastVersions = versions;
  detecting.value = new Set();
  toolRows.value = applyVersions(toolRows.value, versions);
  const listed = await api.list();
  toolRows.value = toolRows.value.map((t) => ({ ...t, enabled: listed.find((l) => l.id === t.id)?.is_enabled ?? t.enabled }));
}

export async function redetect(): Promise<void> {
  detectionStarted(toolRows.value.map((t) => t.id));
  try {
    await loadTools(api.detect);
  } catch (e) {
    report(e);
  } finally {
    detecting.value = new Set();
  }
}

export async function setEnabled(id: string, enabled: boolean): Promise<void> {
  try {
    await api.setEnabled(id, enabled);
    toolRows.value = toolRows.value.map((t) => (t.id === id ? { ...t, enabled } : t));
  } catch (e) {
    report(e);
  }
}

// Saves a custom executable path (null clears it) and detects again; a refusal is thrown to the
// caller, which keeps the user's text and shows why.
export async function setCustomPath(id: string, path: string | null): Promise<void> {
  await api.setCustomPath(id, path);
  await loadTools(api.detect);
}

export function versionLabel(t: ToolRow, isDetecting: boolean, texts: { detecting: string; missing: string; installed: string }): string {
  if (isDetecting) return texts.detecting;
  if (!t.installed) return texts.missing;
  return t.version !== null && t.version !== VERSION_UNKNOWN ? t.version : texts.installed;
}
