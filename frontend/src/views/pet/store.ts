// The desktop pet from the main window: its settings, packs and memories as the core keeps them,
// and its window, opened while the pet is enabled. The pet's own page hears of every change
// through the "pet:changed" event.
import { signal } from '@preact/signals';

import { t } from '../../i18n';
import { loadDesktopSession } from '../../app/desktop-session';
import { mainWindowArea } from '../../app/placement';
import { invoke, invokeWindow } from '../../ipc/invoke';
import { positiveOr } from './behaviour';
import { PET_WINDOW, petLine, windowPlace, windowSize, wornPack, type LoadedPetPack, type PetConfig, type PetMemory } from './model';

export const config = signal<PetConfig | null>(null);
export const packs = signal<LoadedPetPack[]>([]);
export const memories = signal<PetMemory[]>([]);
export const petWindowOpen = signal(false);

export async function loadPacks(): Promise<void> {
  packs.value = await invoke('pet_pack_list');
}
export async function loadMemories(): Promise<void> {
  memories.value = await invoke('pet_memory_list');
}
export async function loadPet(): Promise<void> {
  const [c] = await Promise.all([invoke('pet_get_config'), loadPacks(), loadMemories()]);
  config.value = c;
}

export async function reloadConfig(): Promise<void> {
  config.value = await invoke('pet_get_config');
  await loadMemories();
}

function announce(): Promise<unknown> {
  return invokeWindow('plugin:event|emit', { event: 'pet:changed', payload: null });
}

// The record is read again before each change: the pet's window keeps some members too
// (closeness, the day's pomodoros, where it hides).
export async function saveConfig(patch: Partial<PetConfig>): Promise<void> {
  const current = await invoke('pet_get_config');
  const next = { ...current, ...patch };
  await invoke('pet_set_config', { config: next });
  config.value = next;
  // Switching the pet on is asking for it.
  await syncPetWindow(patch.enabled === true);
  if (petWindowOpen.value) await announce();
}

export async function importPack(srcPath: string): Promise<LoadedPetPack> {
  const pack = await invoke('pet_pack_import', { srcPath });
  await loadPacks();
  return pack;
}
export async function exportPack(id: string, destPath: string): Promise<void> {
  await invoke('pet_pack_export', { id, destPath });
}
export async function deletePack(id: string): Promise<void> {
  await invoke('pet_pack_delete', { id });
  await loadPacks();
  if (petWindowOpen.value) await announce();
}
export function wearPack(id: string): Promise<void> {
  return saveConfig({ activePackId: id });
}

export async function addMemory(content: string): Promise<void> {
  await invoke('pet_memory_create', { input: { content, source: 'manual' } });
  await loadMemories();
}
export async function pinMemory(id: string, pinned: boolean): Promise<void> {
  await invoke('pet_memory_set_pinned', { id, pinned });
  await loadMemories();
}
export async function deleteMemory(id: string): Promise<void> {
  await invoke('pet_memory_delete', { id });
  await loadMemories();
}
export async function clearMemories(): Promise<void> {
  await invoke('pet_memory_clear');
  await loadMemories();
}

// Enabled, but not opened: there is no spot beside the main window (one that fills the screen, or
// a Wayland desktop, which places windows itself), so the pet waits in the status bar until asked.
export const petResting = signal(false);

// The pet's window follows `enabled`: made, transparent and above the others where it covers none
// of the main window, or closed. Asked for (the status bar's pet), it opens even where it has to
// stand over the main window; otherwise it rests until asked.
export async function syncPetWindow(asked = false): Promise<void> {
  const c = config.value;
  if (!c) return;
  if (!c.enabled) {
    // A window the user closed some other way is gone already.
    if (petWindowOpen.value) await invokeWindow('plugin:window|destroy', { label: PET_WINDOW }).catch(() => undefined);
    petWindowOpen.value = false;
    petResting.value = false;
    return;
  }
  if (petWindowOpen.value) return;
  // Left open by this page before a reload: the shell answers only for a window it has.
  if (await invokeWindow<boolean>('plugin:window|is_visible', { label: PET_WINDOW }).then(() => true, () => false)) {
    petWindowOpen.value = true;
    return;
  }
  const size = windowSize(wornPack(packs.value, c.activePackId), c.scale);
  const session = await loadDesktopSession();
  const area = session?.placesWindows ? await mainWindowArea() : null;
  const place = area ? windowPlace(c.posX, c.posY, size, area.work, area.main) : null;
  if (!place && !asked) {
    petResting.value = true;
    return;
  }
  // Asked for without a clear spot: the work area's corner, where the person can drag it from.
  const fallback = !place && area ? { x: area.work.x + area.work.width - size.width - 24, y: area.work.y + area.work.height - size.height - 24 } : null;
  petResting.value = false;
  await invokeWindow('plugin:webview|create_webview_window', {
    options: {
      label: PET_WINDOW,
      url: 'pet.html',
      title: 'Tarnlex Pet',
      ...size,
      ...(place ?? fallback ?? {}),
      transparent: true,
      decorations: false,
      resizable: false,
      alwaysOnTop: true,
      skipTaskbar: true,
      focus: false,
      // The pet's page runs in the main window's web process rather than a second one of its own.
      shareProcess: true,
    },
  });
  petWindowOpen.value = true;
}

// An order for the pet's window from the palette; the window is opened first when hidden.
export async function tellPetWindow(event: 'pet:open-chat' | 'pet:pomodoro'): Promise<void> {
  if (!config.value?.enabled) await saveConfig({ enabled: true });
  if (!petWindowOpen.value) await syncPetWindow(true);
  await invokeWindow('plugin:event|emit', { event, payload: null });
}

export async function togglePet(): Promise<void> {
  await saveConfig({ enabled: !(config.value?.enabled ?? true) });
}

// The pet's own threshold for a long task, in milliseconds.
export function petLongTaskMs(): number {
  return positiveOr(config.value?.longTaskMinutes ?? 10, 10) * 60_000;
}

// A session event the page reports, said by the pet while its window is open.
export function tellPet(event: { event: string; session_title: string; elapsed: string }): void {
  const c = config.value;
  const line = c && petWindowOpen.value ? petLine(event, c) : null;
  if (!line) return;
  // A line the pet window misses (closing, or not yet listening) is only a remark.
  void invokeWindow('plugin:event|emit', { event: 'pet:say', payload: { text: t(line.key, line.vars), state: line.state } }).catch(() => undefined);
}
