// Instances of this machine and the import of their profiles and logins into this one.
import { signal } from '@preact/signals';

import { invoke, type Reply } from '../../ipc/invoke';

export type InstanceInfo = Reply<'InstanceInfo'>;

export type ImportableInstance = Reply<'InstanceChoice'>;

export type ImportPreview = Reply<'InstancePreview'>;
export type ImportItem = ImportPreview['items'][number];
export type ImportResult = Reply<'InstanceImportResult'>;

export const instanceInfo = signal<InstanceInfo | null>(null);

export async function loadInstanceInfo(): Promise<void> {
  instanceInfo.value = await invoke('get_instance_info');
}

export const listInstances = () => invoke('list_importable_instances');

export const previewImport = (from: ImportableInstance) =>
  invoke('preview_importable_instance_profiles', { sourceInstanceId: from.instance_id, crossEnv: from.crossEnv });

export const runImport = (from: ImportableInstance, importIds: string[]) =>
  invoke('import_profiles_from_instance', { sourceInstanceId: from.instance_id, importIds, crossEnv: from.crossEnv });

// What the import starts with ticked: everything that can come over.
export function initialSelection(items: ImportItem[]): Set<string> {
  return new Set(items.filter((i) => i.can_import).map((i) => i.import_id));
}
