// The agent tools of a remote workspace's host, in the rows this machine's list fills: a tool's
// name, models, modes and enabled flag are the same everywhere; whether the host has it, where
// and which version come from the host's detection. The detection kept with the host (its last
// connect or probe) shows at once, as this machine's last detection does; ↻ detects again there.
import { signal } from '@preact/signals';

import { invoke } from '../../ipc/invoke';
import type { ToolFound } from '../remote/model';
import { VERSION_UNKNOWN, type ToolRow } from './store';

// By host id: what the last detection the page knows found there.
export const hostTools = signal<Record<string, ToolFound[]>>({});
// The hosts whose tools are being detected again.
export const hostDetecting = signal<ReadonlySet<string>>(new Set());

export function keepHostTools(hostId: string, found: ToolFound[]): ToolFound[] {
  hostTools.value = { ...hostTools.value, [hostId]: found };
  return found;
}

// This machine's rows with what the host's detection found (the executable where the host has
// it); a tool it does not name is missing.
export function rowsOnHost(rows: ToolRow[], found: ToolFound[]): ToolRow[] {
  return rows.map((row) => {
    const on = found.find((f) => f.tool === row.executable);
    const installed = !!on?.installed;
    return { ...row, installed, version: installed ? (on?.version ?? VERSION_UNKNOWN) : null, executable: on?.path ?? row.executable, customPath: null };
  });
}

// The detection saved with the host, or null when it has none or it does not read as one.
export function savedDetection(text: string | null): ToolFound[] | null {
  if (!text) return null;
  try {
    const found: unknown = JSON.parse(text);
    return Array.isArray(found) && found.every((f) => typeof f?.tool === 'string' && typeof f?.installed === 'boolean') ? (found as ToolFound[]) : null;
  } catch {
    return null;
  }
}

// The host's tools: those the page knows, else the host's saved detection, else (or when `fresh`)
// a detection on the host now. A failure leaves what the page knew, and is the caller's to show.
export async function loadHostTools(hostId: string, fresh = false): Promise<ToolFound[]> {
  const known = hostTools.value[hostId];
  if (known && !fresh) return known;
  hostDetecting.value = new Set([...hostDetecting.value, hostId]);
  try {
    const saved = fresh ? null : savedDetection((await invoke('get_remote_host', { id: hostId }))?.detected_tools ?? null);
    return keepHostTools(hostId, saved ?? (await invoke('detect_remote_tools', { hostId })));
  } finally {
    hostDetecting.value = new Set([...hostDetecting.value].filter((id) => id !== hostId));
  }
}
