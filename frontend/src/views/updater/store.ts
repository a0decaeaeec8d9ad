// The update dialog's state: the update the shell's check found (kept under its rid until the
// dialog closes), its download sources with their probes, and the download snapshot the core
// sends as "updater://download-progress".
import { signal } from '@preact/signals';

import { errorText } from '../../app/toasts';
import { invoke, invokeShell, listen, type Reply } from '../../ipc/invoke';

export interface UpdateInfo {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}

export type UpdateSource = Reply<'UpdateSource'>;

export type SourceProbe = Reply<'SourceProbe'>;

export type DlSnapshot = Reply<'DlSnapshot'>;

// 'checking' while the shell asks the endpoints; 'latest' when nothing newer exists.
export const phase = signal<'closed' | 'checking' | 'latest' | 'found' | 'failed'>('closed');
export const checkError = signal<string | null>(null);
export const update = signal<UpdateInfo | null>(null);
export const sources = signal<UpdateSource[]>([]);
export const probes = signal<Map<number, SourceProbe>>(new Map());
export const probeMs = signal<number | null>(null);
export const probing = signal(false);
export const chosen = signal(0);
export const snapshot = signal<DlSnapshot | null>(null);
export const installing = signal(false);
export const installed = signal(false);

// The core sends every change as an event, in order; a command's answer is only the snapshot of
// its own moment, older than any event that overtook it, so it is kept only when none did.
let eventsSeen = 0;
listen<DlSnapshot>('updater://download-progress', (s) => {
  eventsSeen++;
  snapshot.value = s;
});

async function keepUnlessOvertaken(answer: Promise<DlSnapshot>): Promise<void> {
  const before = eventsSeen;
  const value = await answer;
  if (eventsSeen === before) snapshot.value = value;
}

export async function checkForUpdate(): Promise<void> {
  await closeUpdate();
  phase.value = 'checking';
  checkError.value = null;
  try {
    const found = await invokeShell<UpdateInfo | null>('plugin:updater|check');
    if (!found) {
      phase.value = 'latest';
      return;
    }
    update.value = found;
    phase.value = 'found';
    sources.value = await invoke('updater_dl_sources', { rid: found.rid });
    await keepUnlessOvertaken(invoke('updater_dl_state'));
    const state = snapshot.value;
    if (state?.version === found.version) chosen.value = state.sourceIndex;
  } catch (e) {
    checkError.value = errorText(e);
    if (phase.value === 'checking') phase.value = 'failed';
  }
}

export async function probeSources(rid: number): Promise<void> {
  probing.value = true;
  const started = performance.now();
  try {
    const list = await invoke('updater_dl_probe_sources', { rid });
    probes.value = new Map(list.map((p) => [p.index, p]));
    probeMs.value = Math.round(performance.now() - started);
  } finally {
    probing.value = false;
  }
}

export async function startDownload(rid: number, restart = false): Promise<void> {
  installed.value = false;
  await keepUnlessOvertaken(invoke('updater_dl_start', { rid, sourceIndex: chosen.value, restart }));
}
export async function pauseDownload(): Promise<void> {
  await keepUnlessOvertaken(invoke('updater_dl_pause'));
}
export async function resumeDownload(rid: number): Promise<void> {
  await keepUnlessOvertaken(invoke('updater_dl_resume', { rid }));
}
export async function cancelDownload(): Promise<void> {
  await keepUnlessOvertaken(invoke('updater_dl_cancel'));
}
export async function installUpdate(rid: number): Promise<void> {
  installing.value = true;
  try {
    await invoke('updater_dl_install', { rid });
    installed.value = true;
  } finally {
    installing.value = false;
  }
}

// Closes the dialog and releases the kept update; a download goes on in the core.
export async function closeUpdate(): Promise<void> {
  const kept = update.value;
  phase.value = 'closed';
  update.value = null;
  sources.value = [];
  probes.value = new Map();
  probeMs.value = null;
  chosen.value = 0;
  installed.value = false;
  // Releasing is tidying only: a resource the shell no longer holds leaves nothing to tell the user.
  if (kept) await invokeShell<null>('plugin:resources|close', { rid: kept.rid }).catch(() => undefined);
}

// "12.3 MiB" style sizes for the progress line.
export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1048576).toFixed(1)} MiB`;
}
