// The workbench background: the images the core keeps in the instance's folder, and the one
// shown, which the page remembers itself (the core does not store it).
import { signal } from '@preact/signals';

import { invoke } from '../../ipc/invoke';
import { blobBase64 } from '../../kit/base64';

const KEY = 'tarnlex.background';

export const images = signal<string[]>([]);
export const thumbs = signal<Map<string, string>>(new Map());
export const current = signal<string | null>(null);

function show(dataUrl: string | null): void {
  const root = document.documentElement;
  if (dataUrl) root.style.setProperty('--workbench-bg', `url("${dataUrl}")`);
  else root.style.removeProperty('--workbench-bg');
  document.body.classList.toggle('has-background', !!dataUrl);
}

export async function loadImages(): Promise<void> {
  images.value = await invoke('list_background_images');
  const next = new Map<string, string>();
  for (const path of images.value) next.set(path, thumbs.value.get(path) ?? (await invoke('read_background_image_base64', { path })));
  thumbs.value = next;
}

export async function useImage(path: string | null): Promise<void> {
  if (path === null) {
    localStorage.removeItem(KEY);
    current.value = null;
    show(null);
    return;
  }
  const url = thumbs.value.get(path) ?? (await invoke('read_background_image_base64', { path }));
  localStorage.setItem(KEY, path);
  current.value = path;
  show(url);
}

export async function addFromFile(sourcePath: string): Promise<void> {
  const stored = await invoke('set_background_image', { sourcePath });
  await loadImages();
  await useImage(stored);
}

// A picture the person chose or dropped: the page holds its bytes, not its path. The core checks
// the extension against the formats it shows.
export async function addFromBlob(file: File): Promise<void> {
  const ext = file.name.includes('.') ? file.name.slice(file.name.lastIndexOf('.') + 1) : (file.type.split('/')[1] ?? '');
  const stored = await invoke('set_background_image_from_data', { dataBase64: await blobBase64(file), ext });
  await loadImages();
  await useImage(stored);
}

// The pictures compiled into the application, by id.
export const PRESETS = ['deep-space-nebula', 'violet-aurora', 'amber-ember', 'morning-haze', 'warm-dawn'] as const;

export async function applyPreset(id: string): Promise<void> {
  const stored = await invoke('apply_background_preset', { id });
  await loadImages();
  await useImage(stored);
}

export async function deleteImage(path: string): Promise<void> {
  await invoke('delete_background_image', { path });
  if (current.value === path) await useImage(null);
  await loadImages();
}

export async function clearImages(): Promise<void> {
  await invoke('clear_background_image');
  await useImage(null);
  await loadImages();
}

// The image chosen last time, when it is still there.
export async function restoreBackground(): Promise<void> {
  const path = localStorage.getItem(KEY);
  if (!path) return;
  try {
    await useImage(path);
  } catch {
    await useImage(null);
  }
}
