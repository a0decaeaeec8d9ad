// Settings as the core stores them (key → text), read once per visit and written one key at a
// time, so each refusal belongs to one field.
import { signal } from '@preact/signals';

import { invoke } from '../../ipc/invoke';

export const settings = signal<Record<string, string>>({});
export const settingsLoaded = signal(false);

export async function loadSettings(): Promise<void> {
  settings.value = await invoke('get_all_settings');
  settingsLoaded.value = true;
}

export async function setSetting(key: string, value: string): Promise<void> {
  await invoke('set_setting', { key, value });
  settings.value = { ...settings.value, [key]: value };
}

// The key leaves the store, so the setting falls back to its default (a secret is forgotten).
export async function deleteSetting(key: string): Promise<void> {
  await invoke('delete_setting', { key });
  const { [key]: _gone, ...rest } = settings.value;
  settings.value = rest;
}
